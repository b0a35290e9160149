/**
 * Keeps two million small objects and a few large arrays, then captures a memory snapshot into the file
 * that its first argument names and prints the result ("result=null" when it was written). A snapshot of
 * such a heap takes its writer a while.
 */
public class LargeHeap {
  static final class Cell {
    final int value;

    Cell(int value) {
      this.value = value;
    }
  }

  static Object[] kept;

  public static void main(String[] args) throws Exception {
    kept = new Object[2_000_008];
    for (int i = 0; i < 2_000_000; i++) kept[i] = new Cell(i);
    for (int i = 0; i < 8; i++) kept[2_000_000 + i] = new long[1_000_000];
    System.out.println("result=" + AgentCalls.callback("captureSnapshot", String.class, int.class, long.class)
        .invoke(null, args[0], 0, 1L));
  }
}
