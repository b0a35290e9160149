import java.lang.instrument.ClassFileTransformer;
import java.lang.instrument.Instrumentation;
import java.lang.reflect.Method;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.security.ProtectionDomain;

// Waits until the file named by its second argument appears (a test attaches the agent meanwhile), then
// by its first argument:
// - "calls": asks the agent twice to retransform the classes loaded before it came, writing a line to
//   the agent's log after each call, so that a test can tell what each call logged;
// - a CPU profiling mode ("12" tracing, "0x1004" call counting): starts it, which retransforms those
//   classes, prints the start's answer, then calls tracedCall (a method of this class, loaded before the
//   agent) as often as the third argument says.
// A fourth argument "refuseOne" (with the java.lang.instrument agent RoadAgent) makes every later
// retransformation of the class Refused, loaded before the attach, hand the JVM bytes it refuses.
public class AttachedRetransform {
  static volatile int sink;

  static final class Refused {
    static int touch() {
      return 1;
    }
  }

  static void refuseOne() throws Exception {
    Instrumentation instrumentation =
        (Instrumentation) Class.forName("RoadAgent").getField("instrumentation").get(null);
    instrumentation.addTransformer(new ClassFileTransformer() {
      @Override
      public byte[] transform(ClassLoader loader, String name, Class<?> redefined, ProtectionDomain domain,
          byte[] bytes) {
        return redefined != null && name.equals("AttachedRetransform$Refused") ? new byte[] {1, 2, 3} : null;
      }
    }, true);
    sink = Refused.touch();
  }

  static int tracedCall(int x) {
    int h = x;
    for (int i = 0; i < 3; i++) {
      h = h * 31 + i;
    }
    return h;
  }

  public static void main(String[] args) throws Exception {
    if (args.length > 3 && args[3].equals("refuseOne")) {
      refuseOne();
    }
    System.out.println("waiting");
    System.out.flush();
    while (!Files.exists(Paths.get(args[1]))) {
      Thread.sleep(50);
    }
    if (args[0].equals("calls")) {
      Method retransform = AgentCalls.callback("retransformClassesLoadedBeforeAgentAttached");
      Method log = AgentCalls.callback("messageToLogFile", String.class);
      retransform.invoke(null);
      log.invoke(null, "first call returned");
      retransform.invoke(null);
      log.invoke(null, "second call returned");
    } else {
      Object answer = AgentCalls.callback("startCpuProfiling", long.class, String.class).invoke(null, Long.decode(args[0]), null);
      System.out.println("start: " + answer);
      int h = 0;
      for (int i = Integer.parseInt(args[2]); i > 0; i--) {
        h = tracedCall(h);
      }
      sink = h;
    }
    System.out.println("done");
  }
}
