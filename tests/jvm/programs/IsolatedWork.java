/** Work of a class that sees nothing but itself and the java.* classes: calls, allocations, an exception. */
public class IsolatedWork {
  private final int[] values;

  private IsolatedWork(int size) {
    values = new int[size];
    for (int i = 0; i < size; i++) {
      values[i] = i * i;
    }
  }

  private long sum() {
    long sum = 0;
    for (int value : values) {
      sum += value;
    }
    return sum;
  }

  public static String run() {
    long total = 0;
    for (int size = 1; size <= 300; size++) {
      total += new IsolatedWork(size).sum();
    }
    try {
      throw new IllegalStateException("caught");
    } catch (IllegalStateException e) {
      total += e.getMessage().length();
    }
    return "isolated work: " + total;
  }
}
