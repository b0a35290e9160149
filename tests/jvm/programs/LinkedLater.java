import java.net.URL;
import java.net.URLClassLoader;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.function.IntUnaryOperator;

/**
 * Classes that are loaded long before the program links them: 100 copies of LateWork, each defined by a
 * loader of its own that asks the boot loader first. First argument:
 * - "cycles": 20 starts and stops of CPU tracing through the agent's Java side while the copies wait;
 * - "attach": prints "waiting" and waits until the file named by the second argument appears (a test
 *   attaches the agent meanwhile).
 * Then links each copy and calls it 1,000 times, and prints the sum of the answers.
 */
public class LinkedLater {
  static final int CLASSES = 100;
  static final int CALLS = 1000;

  static void tracing(boolean start) throws Exception {
    if (start) {
      AgentCalls.callback("startCpuProfiling", long.class, String.class).invoke(null, TracedCalls.TRACING, null);
    } else {
      AgentCalls.callback("stopCpuProfiling", boolean.class).invoke(null, false);
    }
  }

  public static void main(String[] args) throws Exception {
    URL here = LinkedLater.class.getProtectionDomain().getCodeSource().getLocation();
    Class<?>[] copies = new Class<?>[CLASSES];
    for (int i = 0; i < CLASSES; i++) {
      copies[i] = new URLClassLoader(new URL[] {here}, null).loadClass("LateWork");
    }
    if (args[0].equals("cycles")) {
      for (int i = 0; i < 20; i++) {
        tracing(true);
        tracing(false);
      }
    } else {
      System.out.println("waiting");
      System.out.flush();
      while (!Files.exists(Paths.get(args[1]))) {
        Thread.sleep(50);
      }
    }
    long sum = 0;
    for (Class<?> copy : copies) {
      IntUnaryOperator work = (IntUnaryOperator) copy.getDeclaredConstructor().newInstance();
      for (int i = 0; i < CALLS; i++) {
        sum += work.applyAsInt(i);
      }
    }
    System.out.println("sum " + sum);
  }
}
