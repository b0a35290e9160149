import java.net.URL;
import java.net.URLClassLoader;

// Class loaders of the shapes that the agent tells apart without running their code.
public final class LoaderShapes {
  private LoaderShapes() {}

  // Keeps ClassLoader's loadClass, and with it the question to its parent first.
  public static final class FindsOnly extends ClassLoader {
    public FindsOnly(ClassLoader parent) {
      super(parent);
    }

    @Override
    protected Class<?> findClass(String name) throws ClassNotFoundException {
      throw new ClassNotFoundException(name);
    }
  }

  // A loadClass of its own, which no one may run meanwhile.
  public static class OwnLoadClass extends ClassLoader {
    public OwnLoadClass() {
      super(null);
    }

    @Override
    public Class<?> loadClass(String name) throws ClassNotFoundException {
      throw new IllegalStateException("run by the agent: " + name);
    }
  }

  // Inherits its parent class's loadClass.
  public static final class BelowOwnLoadClass extends OwnLoadClass {}

  public static ClassLoader urlLoader(ClassLoader parent) {
    return new URLClassLoader(new URL[0], parent);
  }
}
