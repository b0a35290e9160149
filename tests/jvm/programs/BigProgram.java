import java.io.File;
import java.net.URL;
import java.net.URLClassLoader;
import java.util.Arrays;
import java.util.Enumeration;
import java.util.jar.JarEntry;
import java.util.jar.JarFile;

// A big program's classes, then the first starts of the recording modes that run instrumented code: loads
// and links every class of the archives named (their static initializers do not run; a class that fails to
// link, for an optional dependency missing, counts as failed, as it would in the program), then starts CPU
// tracing, stops it, and starts call counting, from this thread as the agent's Java side does. Around each
// start Thread.getAllStackTraces() marks the safepoint log with a "ThreadDump" operation. Prints
// "classes: <loaded> loaded, <failed> failed" and "<mode> -> <answer> in <ms> ms" per start. With "--wait
// FILE" first, it prints "waiting" once the classes are loaded and goes on when FILE exists (an agent may
// attach meanwhile). Usage: BigProgram [--wait FILE] ARCHIVE...
public class BigProgram {
  static int loaded;
  static int failed;

  static void loadAndLink(ClassLoader loader, String archive) throws Exception {
    try (JarFile jar = new JarFile(archive)) {
      for (Enumeration<JarEntry> entries = jar.entries(); entries.hasMoreElements();) {
        String name = entries.nextElement().getName();
        if (!name.endsWith(".class") || name.startsWith("META-INF/") || name.endsWith("module-info.class")) {
          continue;
        }
        try {
          // The declared methods of a class are listed only once it is linked.
          Class.forName(name.substring(0, name.length() - 6).replace('/', '.'), false, loader).getDeclaredMethods();
          loaded++;
        } catch (Throwable linkageFailed) {
          failed++;
        }
      }
    }
  }

  static void timedStart(String label, long mode) throws Exception {
    Thread.getAllStackTraces();
    long started = System.nanoTime();
    String answer = TracedCalls.start(mode);
    long took = System.nanoTime() - started;
    Thread.getAllStackTraces();
    System.out.printf("%s -> %s in %.1f ms%n", label, answer, took / 1e6);
  }

  public static void main(String[] args) throws Exception {
    String wait = args.length > 1 && args[0].equals("--wait") ? args[1] : null;
    String[] archives = Arrays.copyOfRange(args, wait == null ? 0 : 2, args.length);
    URL[] urls = new URL[archives.length];
    for (int i = 0; i < archives.length; i++) {
      urls[i] = new File(archives[i]).toURI().toURL();
    }
    ClassLoader loader = new URLClassLoader(urls, BigProgram.class.getClassLoader());
    for (String archive : archives) {
      loadAndLink(loader, archive);
    }
    System.out.println("classes: " + loaded + " loaded, " + failed + " failed");
    if (wait != null) {
      System.out.println("waiting");
      while (!new File(wait).exists()) {
        Thread.sleep(10);
      }
    }
    timedStart("tracing", TracedCalls.TRACING);
    TracedCalls.stop(false);
    timedStart("counting", TracedCalls.CALL_COUNTING);
    TracedCalls.stop(false);
  }
}
