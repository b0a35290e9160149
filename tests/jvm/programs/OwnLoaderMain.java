import java.lang.reflect.Method;
import java.util.Arrays;

/**
 * Runs the main method of the class it names with the arguments after it, the class defined by a loader
 * with a loadClass of its own, as an application server's or a build tool's: it defines every class of
 * the programs' directory itself and leaves the others to the application's loader.
 */
public class OwnLoaderMain {
  static final class OwnLoader extends ClassLoader {
    OwnLoader() {
      super(OwnLoaderMain.class.getClassLoader());
    }

    @Override
    protected Class<?> loadClass(String name, boolean resolve) throws ClassNotFoundException {
      if (name.startsWith("java.") || name.equals(OwnLoaderMain.class.getName())) {
        return super.loadClass(name, resolve);
      }
      synchronized (getClassLoadingLock(name)) {
        Class<?> found = findLoadedClass(name);
        if (found != null) {
          return found;
        }
        byte[] bytes;
        try {
          bytes = IsolatingLoaders.bytesOf(name);
        } catch (ClassNotFoundException notOurs) {
          return super.loadClass(name, resolve);
        }
        return defineClass(name, bytes, 0, bytes.length);
      }
    }
  }

  public static void main(String[] args) throws Exception {
    Method main = new OwnLoader().loadClass(args[0]).getMethod("main", String[].class);
    main.invoke(null, (Object) Arrays.copyOfRange(args, 1, args.length));
  }
}
