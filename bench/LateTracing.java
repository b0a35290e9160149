import com.sun.net.httpserver.HttpServer;
import java.io.InputStream;
import java.io.OutputStream;
import java.lang.reflect.Method;
import java.net.InetSocketAddress;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.util.concurrent.Callable;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.Executors;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicLong;

// The programs of bench/late_tracing.sh. By the first argument:
// - "calls <threads> <depth> <calls> [late|running]": each thread descends <depth> calls, then makes <calls>
//   calls of a small method there; a warm-up round first, then the timed one. With "late" the program
//   starts CPU tracing through the agent's Java side after the warm-up, before the timed round's threads
//   start; with "running" once they stand at the bottom of their descent. Prints "ns_per_call <wall ns per
//   traced call of the timed round>".
// - "server <port file> [late]": an HTTP server on a free port of the loopback interface, four handler
//   threads, each request a descent of 30 calls with a caught exception at every eighth; with "late" it
//   starts CPU tracing through the Java side before it writes its port to the file. Runs until "/quit".
// - "client <port> <clients> <warm-up ms> <timed ms>": keep-alive clients; prints "requests_per_second".
public final class LateTracing {
  private LateTracing() {}

  static volatile long sink;

  static void startTracing() throws Exception {
    Method start = Class.forName("com.brantel.runtime.Callback").getMethod("startCpuProfiling", long.class, String.class);
    Object answer = start.invoke(null, 12L, null);
    if (answer != null && !String.valueOf(answer).isEmpty() && !"null".equals(String.valueOf(answer))) {
      System.out.println("start: " + answer);
    }
  }

  // Long enough to be instrumented: the agent leaves the shortest methods alone.
  static int leaf(int value) {
    int result = value;
    for (int k = 0; k < 2; k++) {
      result = result * 31 + k;
    }
    return result;
  }

  static long descend(int remaining, int calls, CountDownLatch atBottom, CountDownLatch go) throws InterruptedException {
    if (remaining > 0) {
      return descend(remaining - 1, calls, atBottom, go) + 1;
    }
    atBottom.countDown();
    go.await();
    long sum = 0;
    for (int i = 0; i < calls; i++) {
      sum += leaf(i);
    }
    return sum;
  }

  // One round: the threads descend and wait at the bottom; `atBottom` runs, then the timed calls.
  static long round(int threads, int depth, int calls, Callable<Void> atBottom) throws Exception {
    Thread[] workers = new Thread[threads];
    CountDownLatch ready = new CountDownLatch(threads);
    CountDownLatch go = new CountDownLatch(1);
    for (int t = 0; t < threads; t++) {
      workers[t] = new Thread(() -> {
        try {
          sink += descend(depth, calls, ready, go);
        } catch (InterruptedException e) {
          throw new IllegalStateException(e);
        }
      });
      workers[t].start();
    }
    ready.await();
    atBottom.call();
    long start = System.nanoTime();
    go.countDown();
    for (Thread worker : workers) {
      worker.join();
    }
    return System.nanoTime() - start;
  }

  static void calls(String[] args) throws Exception {
    int threads = Integer.parseInt(args[1]);
    int depth = Integer.parseInt(args[2]);
    int calls = Integer.parseInt(args[3]);
    String start = args.length > 4 ? args[4] : "";
    round(threads, depth, Math.max(calls / 10, 1000), () -> null);
    if (start.equals("late")) {
      startTracing();
    }
    long ns = round(threads, depth, calls, () -> {
      if (start.equals("running")) {
        startTracing();
      }
      return null;
    });
    System.out.println("ns_per_call " + (double) ns / ((double) calls + depth + 1));
  }

  static int handle(int remaining, int request) {
    if (remaining > 0) {
      return handle(remaining - 1, request) + 1;
    }
    if (request % 8 == 0) {
      try {
        return Integer.parseInt("x" + request);
      } catch (NumberFormatException e) {
        return -1;
      }
    }
    return leaf(request);
  }

  static void server(String[] args) throws Exception {
    // Headers and body go out in two writes: without this the second waits for the client's delayed ACK.
    System.setProperty("sun.net.httpserver.nodelay", "true");
    HttpServer server = HttpServer.create(new InetSocketAddress("127.0.0.1", 0), 64);
    AtomicLong requests = new AtomicLong();
    CountDownLatch quit = new CountDownLatch(1);
    server.createContext("/", exchange -> {
      int value = handle(30, (int) requests.incrementAndGet());
      byte[] body = ("ok " + value + "\n").getBytes(StandardCharsets.US_ASCII);
      exchange.sendResponseHeaders(200, body.length);
      try (OutputStream out = exchange.getResponseBody()) {
        out.write(body);
      }
      if (exchange.getRequestURI().getPath().equals("/quit")) {
        quit.countDown();
      }
    });
    server.setExecutor(Executors.newFixedThreadPool(4));
    server.start();
    if (args.length > 2 && args[2].equals("late")) {
      startTracing();
    }
    java.nio.file.Files.write(java.nio.file.Paths.get(args[1] + ".tmp"),
        String.valueOf(server.getAddress().getPort()).getBytes(StandardCharsets.US_ASCII));
    java.nio.file.Files.move(java.nio.file.Paths.get(args[1] + ".tmp"), java.nio.file.Paths.get(args[1]));
    quit.await();
    server.stop(0);
    System.exit(0);
  }

  // One keep-alive request: the response's headers, then its body of Content-Length bytes.
  static void request(Socket socket, String path, byte[] buffer) throws Exception {
    OutputStream out = socket.getOutputStream();
    out.write(("GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n").getBytes(StandardCharsets.US_ASCII));
    out.flush();
    InputStream in = socket.getInputStream();
    StringBuilder head = new StringBuilder();
    while (head.length() < 4 || !head.substring(head.length() - 4).equals("\r\n\r\n")) {
      int c = in.read();
      if (c < 0) {
        throw new IllegalStateException("connection closed");
      }
      head.append((char) c);
    }
    String lower = head.toString().toLowerCase();
    int at = lower.indexOf("content-length:");
    int length = Integer.parseInt(lower.substring(at + 15, lower.indexOf('\r', at)).trim());
    for (int read = 0; read < length;) {
      int n = in.read(buffer, 0, Math.min(buffer.length, length - read));
      if (n < 0) {
        throw new IllegalStateException("connection closed");
      }
      read += n;
    }
  }

  static void client(String[] args) throws Exception {
    int port = Integer.parseInt(args[1]);
    int clients = Integer.parseInt(args[2]);
    long warmUpMs = Long.parseLong(args[3]);
    long timedMs = Long.parseLong(args[4]);
    AtomicBoolean counting = new AtomicBoolean();
    AtomicBoolean stop = new AtomicBoolean();
    AtomicLong done = new AtomicLong();
    Thread[] threads = new Thread[clients];
    for (int c = 0; c < clients; c++) {
      threads[c] = new Thread(() -> {
        byte[] buffer = new byte[256];
        try (Socket socket = new Socket("127.0.0.1", port)) {
          socket.setTcpNoDelay(true);
          while (!stop.get()) {
            request(socket, "/work", buffer);
            if (counting.get()) {
              done.incrementAndGet();
            }
          }
        } catch (Exception e) {
          throw new RuntimeException(e);
        }
      });
      threads[c].start();
    }
    Thread.sleep(warmUpMs);
    long start = System.nanoTime();
    counting.set(true);
    Thread.sleep(timedMs);
    counting.set(false);
    long elapsed = System.nanoTime() - start;
    stop.set(true);
    for (Thread thread : threads) {
      thread.join();
    }
    try (Socket socket = new Socket("127.0.0.1", port)) {
      request(socket, "/quit", new byte[256]);
    }
    System.out.println("requests_per_second " + done.get() * 1e9 / elapsed);
  }

  public static void main(String[] args) throws Exception {
    switch (args[0]) {
      case "calls":
        calls(args);
        break;
      case "server":
        server(args);
        break;
      case "client":
        client(args);
        break;
      default:
        throw new IllegalArgumentException(args[0]);
    }
  }
}
