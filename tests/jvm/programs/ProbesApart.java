import java.io.File;
import java.io.FileOutputStream;
import java.net.URL;
import java.net.URLClassLoader;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.jar.JarEntry;
import java.util.jar.JarOutputStream;

/**
 * Registers apart.RequestProbe, whose callback names ff.Request, from an archive of its own on the probe
 * path, then runs ff.Servlet, which it probes, as a loader below the application's defines it: one that
 * asks its parent first (args[1] "parentFirst") or one that looks at its own classes first ("childFirst").
 * The probe's loader, the application's, does not see ff.Request. Prints what the servlet answers.
 * Arguments: the test probes' directory, the loader, a directory for the probe's archive.
 */
public class ProbesApart {
  static final class ChildFirst extends URLClassLoader {
    ChildFirst(URL[] urls, ClassLoader parent) {
      super(urls, parent);
    }

    @Override
    protected Class<?> loadClass(String name, boolean resolve) throws ClassNotFoundException {
      synchronized (getClassLoadingLock(name)) {
        Class<?> loaded = findLoadedClass(name);
        if (loaded == null && name.startsWith("ff.")) {
          loaded = findClass(name);
        }
        return loaded != null ? loaded : super.loadClass(name, resolve);
      }
    }
  }

  public static void main(String[] args) throws Exception {
    File archive = new File(args[2], "request-probe.jar");
    try (JarOutputStream out = new JarOutputStream(new FileOutputStream(archive))) {
      out.putNextEntry(new JarEntry("apart/RequestProbe.class"));
      out.write(Files.readAllBytes(Paths.get(args[0], "apart", "RequestProbe.class")));
      out.closeEntry();
    }
    Class<?> callback = Class.forName("com.brantel.runtime.Callback");
    callback.getMethod("addProbePath", String.class).invoke(null, archive.getPath());
    Object registered = callback.getMethod("registerProbesByName", String[].class)
        .invoke(null, (Object) new String[] {"apart.RequestProbe"});
    System.out.println("registered: " + registered);
    URL[] probes = {new File(args[0]).toURI().toURL()};
    ClassLoader parent = ProbesApart.class.getClassLoader();
    ClassLoader loader =
        args[1].equals("childFirst") ? new ChildFirst(probes, parent) : new URLClassLoader(probes, parent);
    Object answer = loader.loadClass("ff.Servlet").getMethod("serve", String.class).invoke(null, "x");
    System.out.println(answer);
  }
}
