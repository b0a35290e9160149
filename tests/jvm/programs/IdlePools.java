import java.nio.channels.Selector;
import java.util.Timer;
import java.util.TimerTask;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.ScheduledExecutorService;
import java.util.concurrent.TimeUnit;

// A program whose main thread works for 2 s while the JDK's idle threads wait beside it: a cached pool's
// worker polling for its next task, a scheduled pool's worker waiting for a task due in an hour and one
// waiting for any task, a Timer's thread waiting for its next task, and a thread blocked in a selector.
// Only IdlePools.work runs. Prints "IdlePools done".
public class IdlePools {
  static volatile long sink;

  static void work(long ms) {
    long end = System.nanoTime() + ms * 1000000;
    long sum = 0;
    while (System.nanoTime() < end) {
      for (int i = 0; i < 1000; i++) sum += i ^ sum;
    }
    sink = sum;
  }

  public static void main(String[] args) throws Exception {
    ExecutorService cached = Executors.newCachedThreadPool();
    cached.submit(() -> sink++).get();
    ScheduledExecutorService scheduled = Executors.newScheduledThreadPool(2);
    scheduled.schedule(() -> sink++, 1, TimeUnit.HOURS);
    scheduled.submit(() -> sink++).get();
    Timer timer = new Timer("timer");
    timer.schedule(new TimerTask() {
      public void run() {
        sink++;
      }
    }, 3600 * 1000L);
    Selector selector = Selector.open();
    Thread selecting = new Thread(() -> {
      try {
        selector.select();
      } catch (Exception e) {
        throw new RuntimeException(e);
      }
    }, "selecting");
    selecting.start();

    work(2000);

    selector.wakeup();
    selecting.join();
    selector.close();
    timer.cancel();
    scheduled.shutdownNow();
    cached.shutdown();
    System.out.println("IdlePools done");
  }
}
