import java.io.File;

// Prints "waiting", then waits until a file appears in the directory of its first argument (the agent's
// log, which an attach makes at its start), pauses for the microseconds of its second argument, and exits
// with code 3: the exit meets an attach somewhere on its way.
public class ExitWhileAttached {
  public static void main(String[] args) throws Exception {
    File directory = new File(args[0]);
    long pauseNs = Long.parseLong(args[1]) * 1000;
    System.out.println("waiting");
    System.out.flush();
    while (true) {
      String[] files = directory.list();
      if (files != null && files.length > 0) {
        break;
      }
      Thread.onSpinWait();
    }
    long end = System.nanoTime() + pauseNs;
    while (System.nanoTime() < end) {
      Thread.onSpinWait();
    }
    System.exit(3);
  }
}
