import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.TimeUnit;

// A program that mostly waits: a pool of four idle workers parked for their next task, a thread asleep
// and one waiting for a latch, each for 1.5 s, the main thread joining them, and one busy thread, "busy",
// the only one that runs, for 1 s in IdleThreads.spin. Prints "IdleThreads done".
public class IdleThreads {
  static volatile long sink;

  static void spin(long ms) {
    long end = System.nanoTime() + ms * 1000000;
    long sum = 0;
    while (System.nanoTime() < end) {
      for (int i = 0; i < 1000; i++) sum += i ^ sum;
    }
    sink = sum;
  }

  interface Body {
    void run() throws Exception;
  }

  static Thread started(String name, Body body) {
    Thread thread = new Thread(() -> {
      try {
        body.run();
      } catch (Exception e) {
        throw new RuntimeException(e);
      }
    }, name);
    thread.start();
    return thread;
  }

  public static void main(String[] args) throws Exception {
    ExecutorService pool = Executors.newFixedThreadPool(4);
    for (int i = 0; i < 4; i++) pool.submit(() -> sink++);
    CountDownLatch latch = new CountDownLatch(1);
    Thread sleeper = started("sleeper", () -> Thread.sleep(1500));
    Thread latchWaiter = started("latch waiter", () -> latch.await());
    Thread busy = started("busy", () -> spin(1000));
    sleeper.join();
    latch.countDown();
    latchWaiter.join();
    busy.join();
    pool.shutdown();
    pool.awaitTermination(10, TimeUnit.SECONDS);
    System.out.println("IdleThreads done");
  }
}
