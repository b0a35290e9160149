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
 * until a file there holds the line that the agent logs once the loader's classes are instrumented.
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

  static boolean logged(Path directory, String line) throws IOException {
    try (DirectoryStream<Path> files = Files.newDirectoryStream(directory)) {
      for (Path file : files) {
        if (new String(Files.readAllBytes(file), "UTF-8").contains(line)) {
          return true;
        }
      }
    }
    return false;
  }

  static void childFirst(String logDirectory) throws Exception {
    Class<?> work = new ChildFirst().loadClass("ChildFirstWork");
    work.getMethod("resolveForeign").invoke(null);
    if (logDirectory != null) {
      String line = "its classes instrumented from now on: IsolatingLoaders$ChildFirst";
      for (int waited = 0; !logged(Paths.get(logDirectory), line); waited++) {
        if (waited == 6000) {
          System.out.println("the agent never logged: " + line);
          break;
        }
        Thread.sleep(20);
      }
    }
    System.out.println(work.getMethod("run").invoke(null));
  }

  public static void main(String[] args) throws Exception {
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
