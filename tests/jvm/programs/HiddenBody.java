// The class that HiddenClasses defines as a hidden class from its bytes; no other class refers to it.
public class HiddenBody implements Runnable {
  static volatile int sink;

  @Override
  public void run() {
    int h = sink;
    for (int i = 0; i < 10; i++) h = h * 31 + i;
    sink = h;
  }
}
