import java.nio.file.Files;
import java.nio.file.Paths;
import java.security.Permission;

/**
 * Ends a thread whose Thread.exit() fails, as the JVM lets it, then goes on working and leaves the way its
 * second argument names (Leaving.leave). The first argument names the failure: "fullheap", a thread that
 * used the file system (which registers a thread-local that Thread.exit() ends) and ends with the heap
 * full, or "refusedgroup", the last thread of a daemon group whose destruction the security manager
 * refuses. The work after it needs many collections (run with a small heap and "-Xlog:gc").
 */
@SuppressWarnings({"removal", "deprecation"})
public class FailedThreadExits {
  static Object filler;
  static volatile boolean refusing;

  public static void main(String[] args) throws Exception {
    Thread ended;
    if (args[0].equals("fullheap")) {
      ended = new Thread(FailedThreadExits::fillHeap, "fullheap");
    } else if (args[0].equals("refusedgroup")) {
      System.setSecurityManager(new SecurityManager() {
        @Override
        public void checkPermission(Permission permission) {}

        @Override
        public void checkAccess(ThreadGroup group) {
          if (refusing && group.getName().equals("refused")) throw new SecurityException("kept");
        }
      });
      ThreadGroup group = new ThreadGroup("refused");
      group.setDaemon(true);
      ended = new Thread(group, () -> {}, "refusedgroup");
      refusing = true;
    } else {
      throw new IllegalArgumentException(args[0]);
    }
    ended.start();
    ended.join();
    filler = null;
    refusing = false;
    System.out.println("ended " + ended.getName());
    // Allocates several times the heap in small arrays that die young.
    long sum = 0;
    for (int i = 0; i < 400_000; i++) {
      byte[] garbage = new byte[1024];
      sum += garbage.length;
    }
    System.out.println("worked " + sum);
    Leaving.leave(args[1]);
  }

  /** Uses the file system, then fills the heap with objects that stay reachable, down to the smallest. */
  static void fillHeap() {
    Files.exists(Paths.get("."));
    for (int size = 1 << 20; size > 0; size /= 4) {
      try {
        for (;;) {
          Object[] node = new Object[] {new byte[size], filler};
          filler = node;
        }
      } catch (OutOfMemoryError full) {
        // The next size fills what this one left.
      }
    }
    try {
      for (;;) filler = new Object[] {filler};
    } catch (OutOfMemoryError full) {
      // Full: Thread.exit() cannot allocate.
    }
  }
}
