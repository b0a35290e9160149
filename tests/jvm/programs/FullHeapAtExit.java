/**
 * Leaves (its argument: "exit" or "return", see Leaving.leave) with its heap full of live objects: a
 * shutdown hook, the last Java code of the program, fills it until nothing more fits, down to the smallest
 * object, so that whatever allocates after it at the JVM's end needs a collection that frees nothing. Only
 * a block of its own page, dropped at the end, leaves the JVM the room that its own way out takes (the
 * first call of a native binds it, and the binding allocates).
 */
public class FullHeapAtExit {
  /** Each link keeps the one before it and a block; the chain keeps them all. */
  static volatile Object[] chain;

  /** Kept while the heap fills, then dropped: a block larger than a small page has a page of its own. */
  static volatile byte[] room;

  static void fill() {
    room = new byte[1 << 20];
    for (int size = 1 << 20; size > 0; size >>= 2) {
      try {
        for (;;) {
          Object block = size > 16 ? new byte[size] : new Object();
          chain = new Object[] {chain, block};
        }
      } catch (OutOfMemoryError full) {
        // Smaller blocks fill what is left.
      }
    }
    room = null;
  }

  public static void main(String[] args) throws Exception {
    Thread filling = new Thread(FullHeapAtExit::fill, "filling");
    Runtime.getRuntime().addShutdownHook(filling);
    Leaving.leave(args[0]);
  }
}
