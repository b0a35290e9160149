/**
 * A class whose linking loads other classes: verifying widen() asks its loader for Narrow and Wide, to
 * tell whether the one is the other. Its work() is long enough for the large-method rule of the agent's
 * tests ("_tracing_clt=64").
 */
public class LinkTarget {
  private LinkTarget() {}

  static Wide widen(Narrow narrow) {
    return narrow;
  }

  public static String work() {
    long sum = 0;
    for (int i = 0; i < 100; i++) {
      sum += i * 3 + (i % 7) * (i % 11) - (i / 3) + Integer.toString(i).length();
    }
    return "linked: " + sum + " " + widen(new Narrow()).name();
  }
}
