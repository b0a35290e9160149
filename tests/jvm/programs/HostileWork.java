/**
 * The work that the hostile class loaders of HostileLoaders define: it names nothing but itself and
 * java.*, so that it runs in a loader that sees nothing else. run() calls call() 5,001 times.
 */
public class HostileWork {
  private HostileWork() {}

  // Long enough for the agent's instrumentation, which leaves the shortest methods alone.
  public static int call(int x) {
    int h = x;
    for (int i = 0; i < 3; i++) {
      h = h * 31 + i;
    }
    return h;
  }

  public static String run() {
    int h = 0;
    for (int i = 0; i < 5001; i++) {
      h = call(h);
    }
    StringBuilder text = new StringBuilder("hostile work: ");
    try {
      throw new IllegalStateException(Integer.toString(h));
    } catch (IllegalStateException e) {
      text.append(e.getMessage());
    }
    return text.toString();
  }
}
