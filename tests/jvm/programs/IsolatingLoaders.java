import java.io.IOException;
import java.io.InputStream;

/**
 * Runs IsolatedWork twice, each time defined by a class loader of its own that delegates nothing but the
 * java.* classes, as the isolating loaders of build tools and module systems do.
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
      try (InputStream in = IsolatingLoaders.class.getResourceAsStream("/" + name.replace('.', '/') + ".class")) {
        if (in == null) {
          throw new ClassNotFoundException(name);
        }
        byte[] bytes = in.readAllBytes();
        return defineClass(name, bytes, 0, bytes.length);
      } catch (IOException e) {
        throw new ClassNotFoundException(name, e);
      }
    }
  }

  public static void main(String[] args) throws Exception {
    for (int i = 0; i < 2; i++) {
      Class<?> work = new Isolating().loadClass("IsolatedWork");
      System.out.println(work.getMethod("run").invoke(null));
    }
  }
}
