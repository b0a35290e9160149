import java.lang.reflect.Method;
import java.nio.file.Files;
import java.nio.file.Paths;

// Calls that exceptions end, for the tests of CPU tracing. By its first argument:
// - "parse": main calls parse 5,000 times; every fourth call ends in a NumberFormatException that main
//   catches;
// - "parseThenReflect": the same, with main calling busy through Method.invoke after each catch;
// - "late": the same as "parse" after main started CPU tracing through the agent's Java side;
// - "attached": prints "waiting", waits until the file named by the second argument appears (a test
//   attaches the agent meanwhile), then the same as "parse";
// - "reflective": main calls work 300 times through Method.invoke; the call numbered by the second
//   argument catches a NumberFormatException inside work, and every call then calls busy;
// - "attachedCaller": prints "waiting" from inside caller, which waits as "attached" does and so runs the
//   code it had before the agent came, then calls thrower 100 times, catching its NumberFormatException
//   and calling after each time, then catchingWork 300 times through Method.invoke, each call catching
//   a NumberFormatException of its own and calling busy;
// - "attachedDeep": waits as "attached" does, then 8 threads each descend 40 times through a recursion 50
//   to 750 calls deep that throws at its bottom and is caught at its top, and the sum of the depths
//   reached is printed.
public class ThrowingCalls {
  static volatile long sink;
  static int failures;

  static int parse(String text) {
    return Integer.parseInt(text);
  }

  static void parseAll(boolean busyByReflection) throws Exception {
    Method busy = ThrowingCalls.class.getDeclaredMethod("busy");
    for (int i = 0; i < 5000; i++) {
      try {
        sink += parse(i % 4 == 0 ? "x" + i : "1");
      } catch (NumberFormatException e) {
        failures++;
        if (busyByReflection) {
          busy.invoke(null);
        }
      }
    }
    System.out.println("failures " + failures);
  }

  static void busy() {
    for (int k = 0; k < 3; k++) {
      sink++;
    }
  }

  public static void work(int call, int throwing) {
    if (call == throwing) {
      try {
        sink += Integer.parseInt("x");
      } catch (NumberFormatException e) {
        failures++;
      }
    }
    busy();
  }

  static void thrower(int i) {
    sink += Integer.parseInt("x" + i);
  }

  static void after() {
    busy();
  }

  public static void catchingWork() {
    try {
      sink += Integer.parseInt("x");
    } catch (NumberFormatException e) {
      failures++;
    }
    busy();
  }

  static void caller(String go) throws Exception {
    awaitFile(go);
    for (int i = 0; i < 100; i++) {
      try {
        thrower(i);
      } catch (NumberFormatException e) {
        failures++;
      }
      after();
    }
    Method work = ThrowingCalls.class.getMethod("catchingWork");
    for (int i = 0; i < 300; i++) {
      work.invoke(null);
    }
    System.out.println("failures " + failures);
  }

  static int descend(int remaining) {
    if (remaining == 0) {
      throw new IllegalStateException("bottom");
    }
    return descend(remaining - 1) + 1;
  }

  static void deep(String go) throws Exception {
    awaitFile(go);
    final long[] reached = new long[8];
    Thread[] threads = new Thread[reached.length];
    for (int t = 0; t < threads.length; t++) {
      final int index = t;
      threads[t] = new Thread(() -> {
        for (int round = 0; round < 40; round++) {
          int depth = 50 + (round * 47 + index * 13) % 701;
          try {
            descend(depth);
          } catch (IllegalStateException e) {
            reached[index] += depth;
          }
        }
      });
      threads[t].start();
    }
    long sum = 0;
    for (int t = 0; t < threads.length; t++) {
      threads[t].join();
      sum += reached[t];
    }
    System.out.println("deep " + sum);
  }

  static void awaitFile(String go) throws InterruptedException {
    System.out.println("waiting");
    System.out.flush();
    while (!Files.exists(Paths.get(go))) {
      Thread.sleep(20);
    }
  }

  static void reflective(int throwing) throws Exception {
    Method work = ThrowingCalls.class.getMethod("work", int.class, int.class);
    for (int i = 0; i < 300; i++) {
      work.invoke(null, i, throwing);
    }
    System.out.println("failures " + failures);
  }

  public static void main(String[] args) throws Exception {
    switch (args[0]) {
      case "parse":
        parseAll(false);
        break;
      case "parseThenReflect":
        parseAll(true);
        break;
      case "late":
        System.out.println("start: " + AgentCalls.callback("startCpuProfiling", long.class, String.class)
            .invoke(null, 12L, null));
        parseAll(false);
        break;
      case "attached":
        System.out.println("waiting");
        System.out.flush();
        while (!Files.exists(Paths.get(args[1]))) {
          Thread.sleep(20);
        }
        parseAll(false);
        break;
      case "reflective":
        reflective(Integer.parseInt(args[1]));
        break;
      case "attachedCaller":
        caller(args[1]);
        break;
      case "attachedDeep":
        deep(args[1]);
        break;
      default:
        throw new IllegalArgumentException(args[0]);
    }
    System.out.println("done");
  }
}
