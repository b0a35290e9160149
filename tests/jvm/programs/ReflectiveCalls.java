import java.lang.invoke.MethodHandle;
import java.lang.invoke.MethodHandles;
import java.lang.invoke.MethodType;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.Arrays;
import java.util.Comparator;

// Calls made through reflection or method handles, inside which an exception is thrown and caught, for
// the tests of CPU tracing. Arguments: the shape of the calls, then how tracing starts: "launch" (the
// agent's options start it), "late" (main starts it through the agent's Java side) or "attached <file>"
// (main prints "waiting" and waits until the file appears; a test attaches the agent meanwhile).
// Shapes, each printing "failures <n>" when done:
// - "firstInvoke": main calls own once through Method.invoke; own calls thrower, which throws a
//   NumberFormatException that own catches, then calls busy;
// - "everyInvoke": main calls work 300 times through Method.invoke, every call catching a
//   NumberFormatException of its own and calling busy;
// - "invokeExact": the same as "everyInvoke" through MethodHandle.invokeExact;
// - "runner": a test runner calls the test methods of Tests (those named "test...", in name order) each
//   once on an instance of its own through Method.invoke; testCatches catches an exception of its own,
//   testFails ends in an AssertionError that the runner counts, testPasses calls busy.
public class ReflectiveCalls {
  static volatile long sink;
  static int failures;

  static void busy() {
    for (int k = 0; k < 3; k++) {
      sink++;
    }
  }

  static void thrower() {
    sink += Integer.parseInt("x");
  }

  public static void own() {
    try {
      thrower();
    } catch (NumberFormatException e) {
      failures++;
    }
    busy();
  }

  public static void work(int i) {
    try {
      sink += Integer.parseInt("x" + i);
    } catch (NumberFormatException e) {
      failures++;
    }
    busy();
  }

  public static class Tests {
    public void testCatches() {
      try {
        thrower();
      } catch (NumberFormatException e) {
        failures++;
      }
      busy();
    }

    public void testFails() {
      busy();
      throw new AssertionError("expected");
    }

    public void testPasses() {
      busy();
    }
  }

  static void runTests(Class<?> tests) throws Exception {
    Method[] methods = tests.getMethods();
    Arrays.sort(methods, Comparator.comparing(Method::getName));
    for (Method test : methods) {
      if (!test.getName().startsWith("test")) {
        continue;
      }
      try {
        test.invoke(tests.getConstructor().newInstance());
      } catch (InvocationTargetException e) {
        failures++;
      }
    }
  }

  public static void main(String[] args) throws Throwable {
    switch (args[1]) {
      case "launch":
        break;
      case "late":
        System.out.println("start: " + AgentCalls.callback("startCpuProfiling", long.class, String.class)
            .invoke(null, 12L, null));
        break;
      case "attached":
        System.out.println("waiting");
        System.out.flush();
        while (!Files.exists(Paths.get(args[2]))) {
          Thread.sleep(20);
        }
        break;
      default:
        throw new IllegalArgumentException(args[1]);
    }
    switch (args[0]) {
      case "firstInvoke":
        ReflectiveCalls.class.getMethod("own").invoke(null);
        break;
      case "everyInvoke": {
        Method work = ReflectiveCalls.class.getMethod("work", int.class);
        for (int i = 0; i < 300; i++) {
          work.invoke(null, i);
        }
        break;
      }
      case "invokeExact": {
        MethodHandle work =
            MethodHandles.lookup().findStatic(ReflectiveCalls.class, "work", MethodType.methodType(void.class, int.class));
        for (int i = 0; i < 300; i++) {
          work.invokeExact(i);
        }
        break;
      }
      case "runner":
        runTests(Tests.class);
        break;
      default:
        throw new IllegalArgumentException(args[0]);
    }
    System.out.println("failures " + failures);
    System.out.println("done");
  }
}
