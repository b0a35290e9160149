import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.lang.reflect.Method;
import java.util.concurrent.CyclicBarrier;

/**
 * The loop whose cost per allocation bench/alloc_cost.sh measures: a small object made over and over at
 * one site and kept in a ring of its thread, so that no allocation can be optimised away. The allocations
 * are shared out over the given number of threads, each making the same share; a tenth of each share
 * first warms the loop up, untimed, then all threads start together and are timed by the wall clock from
 * their start to the end of the last one, and by the CPU time they took together. The threads start after
 * any recording start, so that they sample by the heap sampling interval the start set.
 *
 * <p>With the arguments "ends", a number of objects and a number of threads it measures instead what a
 * short thread costs while many recorded objects live: it makes and keeps the objects, then starts the
 * threads one after the other, each making ten objects and ending, and prints "ms_per_thread X".
 *
 * <p>Arguments: the number of timed allocations in all, the number of threads, then optionally "count"
 * to start object counting through the agent's Java side first, or "jni=<library>" to load the reference
 * agent's library and hand it each object, as instrumented code hands its objects to a native. Output
 * lines: "start X", "ns_per_alloc X" (wall time over all allocations), "cpu_ns_per_alloc X", "status
 * 0x..." (or "none" without the agent) and "checksum X".
 */
public final class AllocLoop {
  private AllocLoop() {}

  static final class Item {
    final long value;

    Item(long value) {
      this.value = value;
    }
  }

  static boolean handOver;

  static native void allocated(Object object);

  static long loop(Item[] ring, long count, long seed) {
    long h = seed;
    for (long i = 0; i < count; i++) {
      Item item = new Item(h + i);
      ring[(int) (i & 1023)] = item;
      h += item.value & 1;
    }
    return h;
  }

  static long handingLoop(Item[] ring, long count, long seed) {
    long h = seed;
    for (long i = 0; i < count; i++) {
      Item item = new Item(h + i);
      allocated(item);
      ring[(int) (i & 1023)] = item;
      h += item.value & 1;
    }
    return h;
  }

  static Method callback(String name, Class<?>... parameters) {
    try {
      return Class.forName("com.brantel.runtime.Callback").getMethod(name, parameters);
    } catch (ReflectiveOperationException e) {
      return null;
    }
  }

  static Object kept;

  static void threadEnds(int live, int threads) throws Exception {
    Item[] items = new Item[live];
    for (int i = 0; i < live; i++) {
      items[i] = new Item(i);
    }
    kept = items;
    final long start = System.nanoTime();
    for (int t = 0; t < threads; t++) {
      Thread thread = new Thread(() -> {
        Item[] few = new Item[10];
        for (int i = 0; i < few.length; i++) {
          few[i] = new Item(i);
        }
      });
      thread.start();
      thread.join();
    }
    System.out.printf("ms_per_thread %.3f%n", (System.nanoTime() - start) / 1e6 / threads);
  }

  public static void main(String[] args) throws Exception {
    if (args[0].equals("ends")) {
      threadEnds(Integer.parseInt(args[1]), Integer.parseInt(args[2]));
      return;
    }
    final long count = Long.parseLong(args[0]);
    final int threads = Integer.parseInt(args[1]);
    for (int i = 2; i < args.length; i++) {
      if (args[i].equals("count")) {
        Method start = callback("startAllocationRecording", int.class, int.class, long.class, String.class);
        System.out.println("start " + (start == null ? "no agent" : start.invoke(null, 0, 0, 0x4002L, null)));
      } else if (args[i].startsWith("jni=")) {
        System.load(args[i].substring(4));
        handOver = true;
      }
    }
    final long share = Math.max(count / threads, 1);
    final ThreadMXBean beans = ManagementFactory.getThreadMXBean();
    final long[] cpu = new long[threads];
    final long[] sums = new long[threads];
    final long[] startNs = new long[1];
    final CyclicBarrier warmedUp = new CyclicBarrier(threads, () -> startNs[0] = System.nanoTime());
    Thread[] workers = new Thread[threads];
    for (int t = 0; t < threads; t++) {
      final int index = t;
      workers[t] = new Thread(() -> {
        Item[] ring = new Item[1024];
        long h = handOver ? handingLoop(ring, Math.max(share / 10, 1), 1) : loop(ring, Math.max(share / 10, 1), 1);
        try {
          warmedUp.await();
        } catch (Exception e) {
          throw new RuntimeException(e);
        }
        final long cpuStart = beans.getCurrentThreadCpuTime();
        h = handOver ? handingLoop(ring, share, h) : loop(ring, share, h);
        cpu[index] = beans.getCurrentThreadCpuTime() - cpuStart;
        sums[index] = h;
      });
      workers[t].start();
    }
    for (Thread worker : workers) {
      worker.join();
    }
    final long wall = System.nanoTime() - startNs[0];
    long cpuTotal = 0;
    long checksum = 0;
    for (int t = 0; t < threads; t++) {
      cpuTotal += cpu[t];
      checksum += sums[t];
    }
    final double total = (double) share * threads;
    Method status = callback("getStatus");
    System.out.printf("ns_per_alloc %.3f%n", wall / total);
    System.out.printf("cpu_ns_per_alloc %.3f%n", cpuTotal / total);
    System.out.println("status " + (status == null ? "none" : "0x" + Long.toHexString((Long) status.invoke(null))));
    System.out.println("checksum " + checksum);
  }
}
