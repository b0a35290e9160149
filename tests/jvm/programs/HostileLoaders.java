import java.net.URL;
import java.net.URLClassLoader;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;

/**
 * Class loaders that are legal but unkind, one case per run (the first argument). Each case defines
 * HostileWork in a loader of its own, runs it and prints what it found; without an agent every case prints
 * the same lines each time and ends with exit code 0. An agent that runs a loader's code inside the
 * JVM's definition of a class, or on the thread of an attach, or that asks a loader for a name the program
 * never asks it for, changes what a case prints, ends it with an error or makes it hang:
 *
 * <ul>
 *   <li>registry: a loader resolves foreign names through a registry under a global lock, and the
 *       program's lock order is registry, then loader; a thread holds the registry and waits for the
 *       loader while the loader defines a class;
 *   <li>archive: a loader whose synchronized loadClass defines its whole archive on first use;
 *   <li>synthesizing: a loader that makes an empty class for every foreign name it is asked for, and
 *       prints the names it was asked for;
 *   <li>interrupt: a loader whose lookup of foreign names a caller cancels by interrupting it; the program
 *       loads its work while its thread is interrupted and prints whether it still is;
 *   <li>slow: a loader whose lookup of foreign names waits until the program has done its work;
 *   <li>deep: a URLClassLoader that defines its first class at the bottom of a recursion that fills the
 *       thread's stack;
 *   <li>subloader: a loader that makes a plugins' loader on its first foreign lookup, which defines its
 *       first class at once; the program runs the plugins' copy of the work;
 *   <li>lockOrders [GO]: a loader that imports a foreign class under a global registry lock, taken
 *       inside the loader's own lock; later the program takes the registry, then the loader, for a second.
 *       The two orders never meet in time on the program's one thread;
 *   <li>oneLoadingThread [GO]: a loader whose foreign lookups are safe only on the thread that made it,
 *       and wait for good on any other, inside its synchronized loadClass; the program keeps using it;
 *   <li>attach GO: a loader whose monitor a thread of the program holds, and a slow one, until the file GO
 *       appears; the program prints "waiting" and waits for it, so that a test attaches meanwhile.
 * </ul>
 *
 * <p>With GO, lockOrders and oneLoadingThread print "waiting" once their loader has resolved a foreign
 * class, and their second phase lasts until the file GO appears and a second more.
 */
public class HostileLoaders {
  static final String WORK = "HostileWork";
  static final String IMPORTING = "ChildFirstWork";

  static URL programs() {
    return HostileLoaders.class.getProtectionDomain().getCodeSource().getLocation();
  }

  static byte[] bytesOf(String name) throws ClassNotFoundException {
    return IsolatingLoaders.bytesOf(name);
  }

  static String run(Class<?> work) throws Exception {
    return (String) work.getMethod("run").invoke(null);
  }

  static void awaitUninterruptibly(CountDownLatch latch) {
    boolean interrupted = false;
    while (latch.getCount() > 0) {
      try {
        latch.await();
      } catch (InterruptedException e) {
        interrupted = true;
      }
    }
    if (interrupted) {
      Thread.currentThread().interrupt();
    }
  }

  static void waitForFile(String path) {
    while (!Files.exists(Paths.get(path))) {
      try {
        Thread.sleep(20);
      } catch (InterruptedException e) {
        return;
      }
    }
  }

  /**
   * A loader with a loadClass of its own: java.* from the platform loader, HostileWork and ChildFirstWork
   * (which names a class of the application's loader) defined from the programs' directory (read at
   * once), any other name through foreign(). Not parallel capable: the JVM holds the loader's monitor
   * while the loader defines a class.
   */
  static class OwnLoader extends ClassLoader {
    final byte[] work;
    final byte[] importing;

    OwnLoader() throws ClassNotFoundException {
      super(null);
      work = bytesOf(WORK);
      importing = bytesOf(IMPORTING);
    }

    @Override
    protected Class<?> loadClass(String name, boolean resolve) throws ClassNotFoundException {
      if (name.startsWith("java.")) {
        return ClassLoader.getPlatformClassLoader().loadClass(name);
      }
      if (name.equals(WORK) || name.equals(IMPORTING)) {
        byte[] bytes = name.equals(WORK) ? work : importing;
        synchronized (this) {
          Class<?> found = findLoadedClass(name);
          return found != null ? found : defineClass(name, bytes, 0, bytes.length);
        }
      }
      return foreign(name);
    }

    Class<?> foreign(String name) throws ClassNotFoundException {
      throw new ClassNotFoundException(name);
    }
  }

  static final Object REGISTRY = new Object();
  static final List<RegistryLoader> REGISTERED = new ArrayList<>();

  static final class RegistryLoader extends OwnLoader {
    RegistryLoader() throws ClassNotFoundException {
      synchronized (REGISTRY) {
        REGISTERED.add(this);
      }
    }

    @Override
    Class<?> foreign(String name) throws ClassNotFoundException {
      synchronized (REGISTRY) {
        for (RegistryLoader loader : REGISTERED) {
          synchronized (loader) {
            Class<?> found = loader.findLoadedClass(name);
            if (found != null) {
              return found;
            }
          }
        }
      }
      throw new ClassNotFoundException(name);
    }
  }

  static String registry() throws Exception {
    RegistryLoader loader = new RegistryLoader();
    Thread scanner = new Thread(() -> {
      synchronized (REGISTRY) {
        synchronized (loader) {
          REGISTERED.size();
        }
      }
    }, "registry scanner");
    Class<?> work;
    synchronized (loader) {
      scanner.start();
      // Until the scanner holds the registry and waits for this loader.
      while (scanner.getState() != Thread.State.BLOCKED) {
        Thread.yield();
      }
      work = loader.loadClass(WORK);
    }
    scanner.join();
    return run(work);
  }

  static final class ArchiveLoader extends OwnLoader {
    static final String[] ARCHIVE = {WORK, "IsolatedWork"};
    private boolean opened;

    ArchiveLoader() throws ClassNotFoundException {}

    @Override
    protected synchronized Class<?> loadClass(String name, boolean resolve) throws ClassNotFoundException {
      if (name.startsWith("java.")) {
        return ClassLoader.getPlatformClassLoader().loadClass(name);
      }
      if (!opened) {
        for (String entry : ARCHIVE) {
          byte[] bytes = bytesOf(entry);
          defineClass(entry, bytes, 0, bytes.length);
        }
        opened = true;
      }
      Class<?> found = findLoadedClass(name);
      if (found == null) {
        throw new ClassNotFoundException(name);
      }
      return found;
    }
  }

  static String archive() throws Exception {
    ArchiveLoader loader = new ArchiveLoader();
    return run(loader.loadClass(WORK)) + "\n" + run(loader.loadClass("IsolatedWork"));
  }

  static final class SynthesizingLoader extends OwnLoader {
    final List<String> asked = new ArrayList<>();

    SynthesizingLoader() throws ClassNotFoundException {}

    @Override
    synchronized Class<?> foreign(String name) {
      Class<?> found = findLoadedClass(name);
      if (found != null) {
        return found;
      }
      asked.add(name);
      byte[] bytes = ManyClasses.classFile(name.replace('.', '/'));
      return defineClass(name, bytes, 0, bytes.length);
    }
  }

  static String synthesizing() throws Exception {
    SynthesizingLoader loader = new SynthesizingLoader();
    String result = run(loader.loadClass(WORK));
    synchronized (loader) {
      return result + "\nasked for and made: " + loader.asked;
    }
  }

  static final class CancellableLoader extends OwnLoader {
    CancellableLoader() throws ClassNotFoundException {}

    @Override
    Class<?> foreign(String name) throws ClassNotFoundException {
      if (Thread.interrupted()) {
        throw new ClassNotFoundException(name + " (lookup cancelled)");
      }
      throw new ClassNotFoundException(name);
    }
  }

  static String interrupt() throws Exception {
    CancellableLoader loader = new CancellableLoader();
    Thread.currentThread().interrupt();
    Class<?> work = loader.loadClass(WORK);
    boolean interrupted = Thread.interrupted();
    return run(work) + "\ninterrupted: " + interrupted;
  }

  static final class SlowLoader extends OwnLoader {
    final CountDownLatch answered = new CountDownLatch(1);

    SlowLoader() throws ClassNotFoundException {}

    @Override
    Class<?> foreign(String name) throws ClassNotFoundException {
      awaitUninterruptibly(answered);
      throw new ClassNotFoundException(name);
    }
  }

  static String slow() throws Exception {
    SlowLoader loader = new SlowLoader();
    String result = run(loader.loadClass(WORK));
    loader.answered.countDown();
    return result;
  }

  static String deep() throws Exception {
    // The JDK's classes on the road of a definition, initialized by another loader's first class: one that
    // first ran out of stack while it initialized would stay broken.
    new URLClassLoader(new URL[] {programs()}, ClassLoader.getPlatformClassLoader()).loadClass("IsolatedWork");
    URLClassLoader loader = new URLClassLoader(new URL[] {programs()}, ClassLoader.getPlatformClassLoader());
    try {
      loader.loadClass("HostileMissing");
    } catch (ClassNotFoundException expected) {
      // the loader's own road, warmed without defining a class
    }
    return run(loadDeep(loader));
  }

  // Loads the work at the deepest level of a recursion at which the load still succeeds.
  static Class<?> loadDeep(ClassLoader loader) {
    Class<?> loaded = null;
    try {
      loaded = loadDeep(loader);
    } catch (StackOverflowError e) {
      // no room deeper down
    }
    if (loaded != null) {
      return loaded;
    }
    try {
      return loader.loadClass(WORK);
    } catch (StackOverflowError | ClassNotFoundException e) {
      return null;
    }
  }

  static final class PluginLoader extends OwnLoader {
    private ClassLoader plugins;

    PluginLoader() throws ClassNotFoundException {}

    synchronized ClassLoader plugins() throws ClassNotFoundException {
      if (plugins == null) {
        plugins = new URLClassLoader(new URL[] {programs()}, null);
        plugins.loadClass(WORK);
      }
      return plugins;
    }

    @Override
    Class<?> foreign(String name) throws ClassNotFoundException {
      return plugins().loadClass(name);
    }
  }

  static String subloader() throws Exception {
    PluginLoader loader = new PluginLoader();
    loader.loadClass(WORK);
    return run(loader.plugins().loadClass(WORK));
  }

  static final class MonitorLoader extends OwnLoader {
    MonitorLoader() throws ClassNotFoundException {}

    @Override
    protected synchronized Class<?> loadClass(String name, boolean resolve) throws ClassNotFoundException {
      return super.loadClass(name, resolve);
    }
  }

  static String attach(String go) throws Exception {
    MonitorLoader held = new MonitorLoader();
    Class<?> first = held.loadClass(WORK);
    SlowLoader slow = new SlowLoader();
    Class<?> second = slow.loadClass(WORK);
    CountDownLatch holding = new CountDownLatch(1);
    Thread holder = new Thread(() -> {
      synchronized (held) {
        holding.countDown();
        waitForFile(go);
      }
    }, "loader holder");
    holder.start();
    holding.await();
    System.out.println("waiting");
    System.out.flush();
    waitForFile(go);
    holder.join();
    slow.answered.countDown();
    return run(first) + "\n" + run(second);
  }

  /**
   * A loader with the usual locking of one that is not parallel capable, which resolves foreign names
   * through a registry under REGISTRY: a lookup takes the loader, then the registry.
   */
  static final class ImportingLoader extends OwnLoader {
    ImportingLoader() throws ClassNotFoundException {}

    @Override
    protected Class<?> loadClass(String name, boolean resolve) throws ClassNotFoundException {
      synchronized (getClassLoadingLock(name)) {
        return super.loadClass(name, resolve);
      }
    }

    @Override
    Class<?> foreign(String name) throws ClassNotFoundException {
      synchronized (REGISTRY) {
        return ClassLoader.getSystemClassLoader().loadClass(name);
      }
    }
  }

  /**
   * Whether the second phase of lockOrders and oneLoadingThread goes on: until the file GO appears, when
   * given, then a second more.
   */
  static final class SecondPhase {
    final String go;
    long end = Long.MAX_VALUE;

    SecondPhase(String go) {
      this.go = go;
      if (go != null) {
        System.out.println("waiting");
        System.out.flush();
      } else {
        end = System.nanoTime() + 1_000_000_000L;
      }
    }

    boolean goesOn() {
      if (end == Long.MAX_VALUE && Files.exists(Paths.get(go))) {
        end = System.nanoTime() + 1_000_000_000L;
      }
      return System.nanoTime() < end;
    }
  }

  /** Has a class of the loader resolve a class of the application's loader, as the JVM asks the loader. */
  static String importForeign(ClassLoader loader) throws Exception {
    return (String) loader.loadClass(IMPORTING).getMethod("resolveForeign").invoke(null);
  }

  static String lockOrders(String go) throws Exception {
    ImportingLoader loader = new ImportingLoader();
    Class<?> work = loader.loadClass(WORK);
    // Loader, then registry.
    String imported = importForeign(loader);
    // Registry, then loader, for a while.
    long rounds = 0;
    for (SecondPhase phase = new SecondPhase(go); phase.goesOn(); rounds++) {
      synchronized (REGISTRY) {
        loader.loadClass(WORK);
      }
    }
    return run(work) + "\nimported " + imported + (rounds > 0 ? "" : " in no time");
  }

  /** A loader whose foreign lookups may run on the thread that made it alone; any other waits for good. */
  static final class OneThreadLoader extends OwnLoader {
    final Thread owner = Thread.currentThread();

    OneThreadLoader() throws ClassNotFoundException {}

    @Override
    protected synchronized Class<?> loadClass(String name, boolean resolve) throws ClassNotFoundException {
      return super.loadClass(name, resolve);
    }

    @Override
    Class<?> foreign(String name) throws ClassNotFoundException {
      if (Thread.currentThread() != owner) {
        awaitUninterruptibly(new CountDownLatch(1));
      }
      return ClassLoader.getSystemClassLoader().loadClass(name);
    }
  }

  static String oneLoadingThread(String go) throws Exception {
    OneThreadLoader loader = new OneThreadLoader();
    Class<?> work = loader.loadClass(WORK);
    String imported = importForeign(loader);
    StringBuilder found = new StringBuilder();
    for (SecondPhase phase = new SecondPhase(go); phase.goesOn(); ) {
      found.setLength(0);
      found.append(loader.loadClass("IsolatedWork").getName());
    }
    return run(work) + "\nimported " + imported + ", then " + found;
  }

  public static void main(String[] args) throws Exception {
    String result;
    switch (args[0]) {
      case "registry":
        result = registry();
        break;
      case "archive":
        result = archive();
        break;
      case "synthesizing":
        result = synthesizing();
        break;
      case "interrupt":
        result = interrupt();
        break;
      case "slow":
        result = slow();
        break;
      case "deep":
        result = deep();
        break;
      case "subloader":
        result = subloader();
        break;
      case "attach":
        result = attach(args[1]);
        break;
      case "lockOrders":
        result = lockOrders(args.length > 1 ? args[1] : null);
        break;
      case "oneLoadingThread":
        result = oneLoadingThread(args.length > 1 ? args[1] : null);
        break;
      default:
        throw new IllegalArgumentException(args[0]);
    }
    System.out.println(result);
  }
}
