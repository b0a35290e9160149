/**
 * A plugin that every child-first loader of IsolatingLoaders defines anew: run() calls work(), which calls
 * step() a thousand times, and each step calls the application's helper.
 */
public class LP implements Runnable {
  @Override
  public void run() {
    work();
  }

  void work() {
    for (int i = 0; i < 1000; i++) {
      step(i);
    }
  }

  void step(int i) {
    LPHelper.help(i);
  }
}
