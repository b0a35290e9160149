import java.io.File;
import java.net.URL;
import java.net.URLClassLoader;

// A thread that no stack read can reach while the main thread loads classes: "held" runs a method whose
// loops, once compiled without safepoint polls in counted loops (-Xbatch -XX:-TieredCompilation
// -XX:-UseCountedLoopSafepoints), never stop at a point where the JVM could stop the thread, until main
// lets it go. Main loads a class `loads` times, each in a loader of its own so that every load meets the
// class-file hook, then lets "held" go and prints "loaded <loads>". Nothing allocates enough meanwhile to
// need a collection, which could not start before "held" is let go.
public class UnreachableThread {
  static volatile boolean release;
  static volatile long sink;

  static long spin(int outer, int inner) {
    long sum = 0;
    for (int i = 0; i < outer; i++) {
      for (int j = 0; j < inner; j++) {
        if (release) return sum;
        sum += j ^ i;
      }
    }
    return sum;
  }

  static class Loaded {}

  public static void main(String[] args) throws Exception {
    final int loads = Integer.parseInt(args[0]);
    // Compiled before "held" calls it: -Xbatch waits for the compilation.
    for (int i = 0; i < 20000; i++) sink += spin(10, 10);
    Thread held = new Thread(() -> sink += spin(Integer.MAX_VALUE, Integer.MAX_VALUE), "held");
    held.start();
    URL[] path = {new File(System.getProperty("java.class.path")).toURI().toURL()};
    for (int i = 0; i < loads; i++) {
      try (URLClassLoader loader = new URLClassLoader(path, null)) {
        Class.forName("UnreachableThread$Loaded", true, loader);
      }
      Thread.sleep(10);
    }
    release = true;
    held.join();
    System.out.println("loaded " + loads);
  }
}
