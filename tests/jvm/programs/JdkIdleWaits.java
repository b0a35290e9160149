import java.lang.ref.WeakReference;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.nio.channels.Selector;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.Timer;
import java.util.TimerTask;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.ScheduledExecutorService;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.locks.LockSupport;

// The JDK's idle threads as a server has them, each waiting again and again while the main thread works for
// 2 s in IdlePools.work: the reference handler and the finalizer, woken by a collection every 400 ms; a
// selector's thread selecting with a time-out; an acceptor blocked in a server socket's accept; a cached
// pool's worker, a scheduled pool's and a Timer's thread. Every class they use is loaded first; with a file
// name as its argument the program then prints "waiting" and goes on once the file exists (a test attaches
// the agent meanwhile), so that every wait begins after the attach; it parks meanwhile, since a sleep that
// main calls itself would count as main's own running time after the attach. Prints "JdkIdleWaits done".
public class JdkIdleWaits {
  static volatile long sink;
  static volatile boolean stopping;
  static final List<Object> kept = new ArrayList<>();

  static final class Finalized {
    @Override
    @SuppressWarnings("deprecation")
    protected void finalize() {
      sink++;
    }
  }

  // Garbage that the reference handler and the finalizer have to handle, then a collection.
  static void collect() {
    for (int i = 0; i < 1000; i++) {
      kept.add(new WeakReference<>(new Object()));
      new Finalized();
    }
    System.gc();
  }

  static Thread started(String name, Runnable body) {
    Thread thread = new Thread(body, name);
    thread.start();
    return thread;
  }

  public static void main(String[] args) throws Exception {
    Selector selector = Selector.open();
    selector.selectNow();
    ServerSocketChannel server = ServerSocketChannel.open();
    server.bind(new InetSocketAddress(InetAddress.getLoopbackAddress(), 0));
    collect();
    if (args.length > 0) {
      System.out.println("waiting");
      System.out.flush();
      while (!Files.exists(Paths.get(args[0]))) LockSupport.parkNanos(20_000_000L);
    }

    Thread selecting = started("selecting", () -> {
      try {
        while (!stopping) selector.select(100);
      } catch (Exception e) {
        throw new RuntimeException(e);
      }
    });
    Thread accepting = started("accepting", () -> {
      try {
        server.accept().close();
      } catch (Exception e) {
        throw new RuntimeException(e);
      }
    });
    ExecutorService cached = Executors.newCachedThreadPool();
    cached.submit(() -> sink++).get();
    ScheduledExecutorService scheduled = Executors.newScheduledThreadPool(1);
    scheduled.schedule(() -> sink++, 1, TimeUnit.HOURS);
    Timer timer = new Timer("timer");
    timer.schedule(new TimerTask() {
      public void run() {
        sink++;
      }
    }, 3600 * 1000L);

    for (int round = 0; round < 5; round++) {
      collect();
      IdlePools.work(400);
    }

    stopping = true;
    selecting.join();
    SocketChannel.open(server.getLocalAddress()).close();
    accepting.join();
    server.close();
    selector.close();
    timer.cancel();
    scheduled.shutdownNow();
    cached.shutdown();
    System.out.println("JdkIdleWaits done");
  }
}
