/** How the exit tests' programs leave while their threads are busy. */
final class Leaving {
  /** The exit code of the ways that call System.exit, which the run must end with. */
  static final int EXIT_CODE = 3;
  /** The exit code of Runtime.halt, which runs no shutdown hook. */
  static final int HALT_CODE = 4;

  private Leaving() {}

  /**
   * Lets the busy threads run a while, says "leaving", then ends by System.exit on this thread ("exit"),
   * by System.exit on another thread while this one waits for it ("exitFromThread"), by returning
   * ("return"), by an exception that nothing catches ("throw": exit code 1), by the signal SIGTERM that
   * the program sends itself ("sigterm": exit code 143), or by Runtime.halt ("halt").
   */
  static void leave(String how) throws Exception {
    Thread.sleep(300);
    System.out.println("leaving");
    if (how.equals("exit")) {
      System.exit(EXIT_CODE);
    } else if (how.equals("exitFromThread")) {
      Thread exiting = new Thread(() -> System.exit(EXIT_CODE), "exiting");
      exiting.start();
      exiting.join();
    } else if (how.equals("throw")) {
      throw new IllegalStateException("left by an exception");
    } else if (how.equals("sigterm")) {
      // The JVM's handler of the signal runs the shutdown and ends the JVM while this thread waits.
      Class<?> signal = Class.forName("sun.misc.Signal");
      signal.getMethod("raise", signal).invoke(null, signal.getConstructor(String.class).newInstance("TERM"));
      Thread.sleep(Long.MAX_VALUE);
    } else if (how.equals("halt")) {
      Runtime.getRuntime().halt(HALT_CODE);
    } else if (!how.equals("return")) {
      throw new IllegalArgumentException(how);
    }
  }
}
