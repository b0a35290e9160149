import java.lang.instrument.ClassDefinition;
import java.lang.instrument.Instrumentation;
import java.lang.reflect.Method;
import java.net.URL;
import java.net.URLClassLoader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;

/**
 * Redefines Versioned to its second version through java.lang.instrument (run with -javaagent of the road
 * agent's jar), then calls it for a while and counts the answers that are not the second version's.
 * Meanwhile CPU tracing starts and stops again and again through the agent's Java side, when there is an
 * agent, and the program retransforms the class itself now and then; each of these hands the class file
 * hooks the class once more. Arguments: the loader that defines Versioned ("childFirst", a loader with a
 * loadClass of its own, or "parentFirst", a URLClassLoader), the seconds to run, and optionally a file GO:
 * the program then prints "waiting" after the redefinition and waits for the file before it goes on.
 */
public class Redefinitions {
  static final String SECOND = "version 2";

  // The class file with its version text changed, the same length.
  static byte[] secondVersion() throws Exception {
    byte[] bytes = IsolatingLoaders.bytesOf("Versioned");
    byte[] first = "version 1".getBytes(StandardCharsets.UTF_8);
    byte[] second = SECOND.getBytes(StandardCharsets.UTF_8);
    for (int i = 0; i + first.length <= bytes.length; i++) {
      boolean match = true;
      for (int k = 0; k < first.length && match; k++) {
        match = bytes[i + k] == first[k];
      }
      if (match) {
        System.arraycopy(second, 0, bytes, i, second.length);
        return bytes;
      }
    }
    throw new IllegalStateException("no version text in Versioned.class");
  }

  static boolean agentPresent() {
    try {
      Class.forName("com.brantel.runtime.Callback");
      return true;
    } catch (ClassNotFoundException noAgent) {
      return false;
    }
  }

  public static void main(String[] args) throws Exception {
    long seconds = Long.parseLong(args[1]);
    Instrumentation instrumentation =
        (Instrumentation) Class.forName("RoadAgent").getField("instrumentation").get(null);
    ClassLoader loader = args[0].equals("childFirst")
        ? new IsolatingLoaders.ChildFirst()
        : new URLClassLoader(new URL[] {Redefinitions.class.getProtectionDomain().getCodeSource().getLocation()}, null);
    Class<?> versioned = loader.loadClass("Versioned");
    Method version = versioned.getMethod("version", int.class);
    System.out.println("first: " + version.invoke(null, 0));
    instrumentation.redefineClasses(new ClassDefinition(versioned, secondVersion()));
    System.out.println("redefined: " + version.invoke(null, 0));
    System.out.flush();
    if (args.length > 2) {
      System.out.println("waiting");
      System.out.flush();
      while (!Files.exists(Paths.get(args[2]))) {
        Thread.sleep(20);
      }
    }
    long wrong = 0;
    for (long round = 0, end = System.nanoTime() + seconds * 1_000_000_000L; System.nanoTime() < end; round++) {
      boolean tracing = agentPresent() && round % 2 == 0;
      if (tracing) {
        TracedCalls.start(TracedCalls.TRACING);
      }
      if (round % 5 == 4) {
        instrumentation.retransformClasses(versioned);
      }
      for (int k = 0; k < 200; k++) {
        if (!SECOND.equals(version.invoke(null, k))) {
          wrong++;
        }
      }
      if (tracing) {
        TracedCalls.stop(false);
      }
    }
    System.out.println("wrong answers: " + wrong);
  }
}
