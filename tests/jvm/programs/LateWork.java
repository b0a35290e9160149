import java.util.function.IntUnaryOperator;

/**
 * The class that LinkedLater loads many times and links late. Its applyAsInt is long enough for the
 * large-method rule of the agent's tests ("_tracing_clt=64").
 */
public class LateWork implements IntUnaryOperator {
  @Override
  public int applyAsInt(int x) {
    int sum = x;
    for (int i = 0; i < 4; i++) {
      sum += i * 3 + (i % 7) * (i % 11) - (i / 3) + (x % 5) * (i % 2) - (x / 7) * (i % 3) + ((x ^ i) & 15);
      sum ^= (sum >>> 3) + i;
    }
    return sum;
  }
}
