import java.io.IOException;
import java.io.InputStream;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.Set;

/**
 * Runs IsolatedWork twice, each time defined by a class loader of its own that delegates nothing but the
 * java.* classes, as the isolating loaders of build tools and module systems do. With the argument
 * "childFirst", runs ChildFirstWork in a loader that defines its own classes first and asks the
 * application's loader for the others, as the loaders of web applications and plugins do; with a
 * directory after it, it waits, between the work's first resolution of a foreign class and the work itself,
 * until a file there holds the line that the agent logs once the loader's classes are instrumented. With
 * "childFirstWaves COUNT DIRECTORY", COUNT such loaders (ten at most, as the agent logs ten) resolve a
 * foreign class, in two waves, each waited for until the directory's log tells of its loaders; then CPU
 * tracing starts, without its adaptive filter, and each loader's work runs. Thread.getAllStackTraces() marks the safepoint log with a
 * "ThreadDump" operation before the first loader and before the start.
 */
public class IsolatingLoaders {
  static final class Isolating extends ClassLoader {
    Isolating() {
      super(null);
    }

    @Override
    protected Class<?> loadClass(String name, boolean resolve) throws ClassNotFoundException {
      synchronized (getClassLoadingLock(name)) {
        Class<?> found = findLoadedClass(name);
        if (found == null) {
          found = name.startsWith("java.") ? ClassLoader.getPlatformClassLoader().loadClass(name) : findClass(name);
        }
        return found;
      }
    }

    @Override
    protected Class<?> findClass(String name) throws ClassNotFoundException {
      byte[] bytes = bytesOf(name);
      return defineClass(name, bytes, 0, bytes.length);
    }
  }

  static byte[] bytesOf(String name) throws ClassNotFoundException {
    try (InputStream in = IsolatingLoaders.class.getResourceAsStream("/" + name.replace('.', '/') + ".class")) {
      if (in == null) {
        throw new ClassNotFoundException(name);
      }
      return in.readAllBytes();
    } catch (IOException e) {
      throw new ClassNotFoundException(name, e);
    }
  }

  static final class ChildFirst extends ClassLoader {
    static final Set<String> OWN = Set.of("ChildFirstWork", "HostileWork");

    ChildFirst() {
      super(IsolatingLoaders.class.getClassLoader());
    }

    @Override
    protected Class<?> loadClass(String name, boolean resolve) throws ClassNotFoundException {
      if (!OWN.contains(name)) {
        return super.loadClass(name, resolve);
      }
      synchronized (getClassLoadingLock(name)) {
        Class<?> found = findLoadedClass(name);
        if (found == null) {
          byte[] bytes = bytesOf(name);
          found = defineClass(name, bytes, 0, bytes.length);
        }
        return found;
      }
    }
  }

  static final String FOUND = "its classes instrumented from now on: IsolatingLoaders$ChildFirst";

  static int logged(Path directory, String line) throws IOException {
    int times = 0;
    try (DirectoryStream<Path> files = Files.newDirectoryStream(directory)) {
      for (Path file : files) {
        String text = new String(Files.readAllBytes(file), "UTF-8");
        for (int at = text.indexOf(line); at >= 0; at = text.indexOf(line, at + 1)) {
          times++;
        }
      }
    }
    return times;
  }

  // Waits until the directory's log holds the line `times` times, two minutes at most.
  static void awaitLogged(String directory, String line, int times) throws Exception {
    for (int waited = 0; logged(Paths.get(directory), line) < times; waited++) {
      if (waited == 6000) {
        System.out.println("the agent never logged " + times + " times: " + line);
        return;
      }
      Thread.sleep(20);
    }
  }

  static void childFirst(String logDirectory) throws Exception {
    Class<?> work = new ChildFirst().loadClass("ChildFirstWork");
    work.getMethod("resolveForeign").invoke(null);
    if (logDirectory != null) {
      awaitLogged(logDirectory, FOUND, 1);
    }
    System.out.println(work.getMethod("run").invoke(null));
  }

  static void childFirstWaves(int count, String logDirectory) throws Exception {
    Class<?>[] works = new Class<?>[count];
    Thread.getAllStackTraces();
    for (int i = 0; i < count; i++) {
      works[i] = new ChildFirst().loadClass("ChildFirstWork");
      works[i].getMethod("resolveForeign").invoke(null);
      if (i == count / 2 - 1 || i == count - 1) {
        awaitLogged(logDirectory, FOUND, i + 1);
      }
    }
    Thread.getAllStackTraces();
    // Every call traced: the adaptive filter would leave out the often called ones.
    System.out.println("start -> " + TracedCalls.start(TracedCalls.TRACING, "adaptive=false"));
    for (Class<?> work : works) {
      System.out.println(work.getMethod("run").invoke(null));
    }
  }

  public static void main(String[] args) throws Exception {
    if (args.length > 0 && args[0].equals("childFirstWaves")) {
      childFirstWaves(Integer.parseInt(args[1]), args[2]);
      return;
    }
    if (args.length > 0 && args[0].equals("childFirst")) {
      childFirst(args.length > 1 ? args[1] : null);
      return;
    }
    for (int i = 0; i < 2; i++) {
      Class<?> work = new Isolating().loadClass("IsolatedWork");
      System.out.println(work.getMethod("run").invoke(null));
    }
  }
}
