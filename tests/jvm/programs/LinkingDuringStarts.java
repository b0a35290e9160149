import java.net.URL;
import java.net.URLClassLoader;
import java.util.concurrent.CountDownLatch;

/**
 * A start or stop of CPU tracing through the agent's Java side while another thread links a class that
 * the start retransforms: LinkTarget, defined by a loader of its own that asks its parent first, whose
 * verification asks the loader for Narrow and Wide, which the loader takes three seconds to find. Prints
 * the start's answer (or the stop's; "no agent" without one) and the work of the linked class. Arguments:
 * "start" or "stop" (after a start of its own). Run under the agent with "_tracing_clt=64", so that
 * LinkTarget is among the classes that tracing's start and stop retransform.
 */
public class LinkingDuringStarts {
  static final class SlowLoader extends URLClassLoader {
    final CountDownLatch slowLookup = new CountDownLatch(1);

    SlowLoader() {
      super(new URL[] {LinkingDuringStarts.class.getProtectionDomain().getCodeSource().getLocation()}, null);
    }

    @Override
    protected Class<?> findClass(String name) throws ClassNotFoundException {
      if (name.equals("Narrow") || name.equals("Wide")) {
        slowLookup.countDown();
        try {
          Thread.sleep(3000);
        } catch (InterruptedException e) {
          throw new ClassNotFoundException(name, e);
        }
      }
      return super.findClass(name);
    }
  }

  static Object cpuProfiling(boolean start) throws Exception {
    try {
      Class.forName("com.brantel.runtime.Callback");
    } catch (ClassNotFoundException noAgent) {
      return "no agent";
    }
    if (start) {
      return AgentCalls.callback("startCpuProfiling", long.class, String.class).invoke(null, TracedCalls.TRACING, null);
    }
    return AgentCalls.callback("stopCpuProfiling", boolean.class).invoke(null, false);
  }

  public static void main(String[] args) throws Exception {
    boolean start = args[0].equals("start");
    if (!start) {
      cpuProfiling(true);
    }
    SlowLoader loader = new SlowLoader();
    Class<?> target = loader.loadClass("LinkTarget");
    String[] linked = new String[1];
    Thread linker = new Thread(() -> {
      try {
        linked[0] = (String) Class.forName("LinkTarget", true, loader).getMethod("work").invoke(null);
      } catch (ReflectiveOperationException e) {
        linked[0] = e.toString();
      }
    }, "linker");
    linker.start();
    loader.slowLookup.await();
    Object answer = cpuProfiling(start);
    linker.join();
    System.out.println(args[0] + " -> " + answer);
    System.out.println(linked[0]);
    System.out.println(target.getName());
  }
}
