/** The application's helper that the plugins of IsolatingLoaders call, from the application's loader. */
public final class LPHelper {
  private static long total;

  private LPHelper() {}

  public static void help(int i) {
    total += Integer.toString(i).length();
  }

  public static long total() {
    return total;
  }
}
