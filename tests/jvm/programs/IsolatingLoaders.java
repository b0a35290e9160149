import java.io.IOException;
import java.io.InputStream;
import java.util.Set;

/**
 * Runs IsolatedWork twice, each time defined by a class loader of its own that delegates nothing but the
 * java.* classes, as the isolating loaders of build tools and module systems do. With the argument
 * "childFirst", runs ChildFirstWork in a loader that defines its own classes first and asks the
 * application's loader for the others, as the loaders of web applications and plugins do, once the work
 * has had its loader resolve a class of the application's loader. With "plugins COUNT", COUNT such loaders
 * each define the plugin LP, which the program runs at once through its Runnable interface.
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
    static final Set<String> OWN = Set.of("ChildFirstWork", "HostileWork", "LP", "Versioned");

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

  static void childFirst() throws Exception {
    Class<?> work = new ChildFirst().loadClass("ChildFirstWork");
    work.getMethod("resolveForeign").invoke(null);
    System.out.println(work.getMethod("run").invoke(null));
  }

  static void plugins(int count) throws Exception {
    for (int i = 0; i < count; i++) {
      Runnable plugin = (Runnable) new ChildFirst().loadClass("LP").getDeclaredConstructor().newInstance();
      plugin.run();
    }
    System.out.println("plugins: " + count + ", help: " + LPHelper.total());
  }

  public static void main(String[] args) throws Exception {
    if (args.length > 0 && args[0].equals("plugins")) {
      plugins(Integer.parseInt(args[1]));
      return;
    }
    if (args.length > 0 && args[0].equals("childFirst")) {
      childFirst();
      return;
    }
    for (int i = 0; i < 2; i++) {
      Class<?> work = new Isolating().loadClass("IsolatedWork");
      System.out.println(work.getMethod("run").invoke(null));
    }
  }
}
