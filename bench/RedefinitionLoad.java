import java.lang.instrument.ClassDefinition;
import java.lang.instrument.Instrumentation;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.atomic.AtomicLong;

/**
 * The redefinitions of bench/redefinitions.sh, as hot-swap tools, mocking libraries and test frameworks make
 * them: classes redefined again and again to versions of one shape (the same code lengths and locals, a
 * constant changed). Run with -javaagent of the archive this class is packed in, which keeps its
 * Instrumentation. The classes' two versions are compiled into directories A and B; A is on the class path.
 * Prints "ms <n>", the wall time of the timed part.
 *
 * - one N A B: redefines Target N times, alternating its versions, calling it after each.
 * - many C R A B: R rounds, each one call that redefines the classes Target0..Target{C-1} to the other version.
 * - alloc N T K A B: redefines Target N times (untimed), then T threads each allocate K small objects.
 */
public class RedefinitionLoad {
  static volatile Instrumentation instrumentation;
  static volatile Object sink;

  public static void premain(String arguments, Instrumentation given) {
    instrumentation = given;
  }

  static byte[] bytes(String directory, String name) throws Exception {
    return Files.readAllBytes(Paths.get(directory, name + ".class"));
  }

  static long redefineOne(long count, String a, String b) throws Exception {
    Class<?> target = Class.forName("Target");
    byte[][] versions = {bytes(b, "Target"), bytes(a, "Target")};
    long sum = 0;
    for (long i = 0; i < count; i++) {
      instrumentation.redefineClasses(new ClassDefinition(target, versions[(int) (i % 2)]));
      sum += (Integer) target.getMethod("answer").invoke(null);
    }
    return sum;
  }

  public static void main(String[] args) throws Exception {
    long start = System.nanoTime();
    switch (args[0]) {
      case "one":
        sink = redefineOne(Long.parseLong(args[1]), args[2], args[3]);
        break;
      case "many": {
        int classes = Integer.parseInt(args[1]);
        int rounds = Integer.parseInt(args[2]);
        List<Class<?>> loaded = new ArrayList<>();
        byte[][][] versions = new byte[classes][][];
        for (int c = 0; c < classes; c++) {
          loaded.add(Class.forName("Target" + c));
          versions[c] = new byte[][] {bytes(args[4], "Target" + c), bytes(args[3], "Target" + c)};
        }
        start = System.nanoTime();
        for (int round = 0; round < rounds; round++) {
          ClassDefinition[] definitions = new ClassDefinition[classes];
          for (int c = 0; c < classes; c++) {
            definitions[c] = new ClassDefinition(loaded.get(c), versions[c][round % 2]);
          }
          instrumentation.redefineClasses(definitions);
        }
        break;
      }
      case "alloc": {
        sink = redefineOne(Long.parseLong(args[1]), args[4], args[5]);
        int threads = Integer.parseInt(args[2]);
        long each = Long.parseLong(args[3]);
        AtomicLong kept = new AtomicLong();
        List<Thread> allocators = new ArrayList<>();
        start = System.nanoTime();
        for (int t = 0; t < threads; t++) {
          Thread allocator = new Thread(() -> {
            Object last = null;
            for (long i = 0; i < each; i++) {
              last = new long[] {i};
            }
            kept.addAndGet(((long[]) last)[0]);
          });
          allocators.add(allocator);
          allocator.start();
        }
        for (Thread allocator : allocators) {
          allocator.join();
        }
        sink = kept.get();
        break;
      }
      default:
        throw new IllegalArgumentException(args[0]);
    }
    System.out.println("ms " + (System.nanoTime() - start) / 1_000_000);
  }
}
