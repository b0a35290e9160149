package java.brantel.runtime;

import com.brantel.runtime.Callback;
import java.lang.invoke.MethodHandle;
import java.lang.invoke.MethodHandles;
import java.lang.invoke.MethodType;
import java.lang.reflect.Method;

/**
 * The way into the agent's Java side for instrumented classes whose class loader is not known to find it.
 *
 * <p>A class reaches the classes it names through its own loader. A loader with a loadClass of its own may
 * or may not find {@link Callback} on the boot class path, and the agent never runs a loader's code to ask.
 * Every loader hands names in java.* to the JDK, though, since no other loader may define them; this class,
 * on the boot class path with the agent's others, has such a name, and so any class can reach it.
 *
 * <p>Its entry methods have Callback's own bodies, which do nothing, as long as Callback's do. When a
 * recording mode gives an entry method of Callback a body, the agent redefines this class too, with the
 * matching forwarding body (methodEntry_F, ...) copied over its entry method, which passes each call on to
 * Callback's; compiled code inlines it.
 *
 * <p>Probe callbacks are reached the same way, through method handles that {@link #probeCallback} makes
 * at a call site's first run.
 */
public final class CallbackGate {
  private static final MethodHandle[] NONE = new MethodHandle[0];

  /** The probe callbacks made so far, by the number the agent gave each. Grows by copies. */
  private static volatile MethodHandle[] probeCallbacks = NONE;

  private CallbackGate() {}

  // The entry methods of instrumented code, with the bodies that are in force while no recording needs
  // them, as Callback's.

  public static long bzpMethodEntry(int methodId, long callCounter) {
    return 0;
  }

  public static void bzpMethodExit(int methodId, long token) {}

  public static void bzpMethodLine(int line, long token) {}

  public static int bzpInit(Object object, int cachedNode, int classId, short line, long allocationCounter) {
    return cachedNode;
  }

  // The forwarding bodies that the agent copies over the entry methods. They are never called under their
  // own names.

  private static long methodEntry_F(int methodId, long callCounter) {
    return Callback.bzpMethodEntry(methodId, callCounter);
  }

  private static void methodExit_F(int methodId, long token) {
    Callback.bzpMethodExit(methodId, token);
  }

  private static void methodLine_F(int line, long token) {
    Callback.bzpMethodLine(line, token);
  }

  private static int init_F(Object object, int cachedNode, int classId, short line, long allocationCounter) {
    return Callback.bzpInit(object, cachedNode, classId, line, allocationCounter);
  }

  public static long getUptimeMs() {
    return Callback.getUptimeMs();
  }

  /**
   * The probe callback that the agent numbered {@code index}: the static method {@code name} with the
   * descriptor {@code descriptor} of the probe class {@code probeClass} (internal form). A callback that
   * cannot be found, which the agent's checks of probe classes rule out, does nothing and answers zero,
   * so that the probed method still runs as it came.
   */
  public static MethodHandle probeCallback(int index, String probeClass, String name, String descriptor) {
    MethodHandle[] made = probeCallbacks;
    if (index >= 0 && index < made.length && made[index] != null) {
      return made[index];
    }
    return keep(index, makeProbeCallback(probeClass, name, descriptor));
  }

  private static MethodHandle makeProbeCallback(String probeClass, String name, String descriptor) {
    MethodType type = MethodType.fromMethodDescriptorString(descriptor, null);
    try {
      Method method = probeClass(probeClass).getDeclaredMethod(name, type.parameterArray());
      method.setAccessible(true);
      return MethodHandles.lookup().unreflect(method);
    } catch (ReflectiveOperationException | RuntimeException | LinkageError missing) {
      Callback.messageToLogFile("warning: probe callback not found: " + probeClass + "." + name + descriptor
          + ": " + missing);
    }
    MethodHandle nothing = MethodHandles.constant(Object.class, null);
    Class<?> returned = type.returnType();
    if (returned == void.class) {
      nothing = nothing.asType(MethodType.methodType(void.class));
    } else if (returned.isPrimitive()) {
      nothing = MethodHandles.explicitCastArguments(MethodHandles.constant(int.class, 0),
          MethodType.methodType(returned));
    } else {
      nothing = nothing.asType(MethodType.methodType(returned));
    }
    return MethodHandles.dropArguments(nothing, 0, type.parameterArray());
  }

  /**
   * The probe class: one loaded already, or else the one on the boot class path or the system class path,
   * where the agent puts the probe path's classes.
   */
  private static Class<?> probeClass(String internalName) throws ClassNotFoundException {
    Class<?> loaded = Callback.findLoadedClass("L" + internalName + ";");
    if (loaded != null) {
      return loaded;
    }
    String name = internalName.replace('/', '.');
    try {
      return Class.forName(name, false, null);
    } catch (ClassNotFoundException notOnBootPath) {
      return Class.forName(name, false, ClassLoader.getSystemClassLoader());
    }
  }

  private static synchronized MethodHandle keep(int index, MethodHandle callback) {
    MethodHandle[] made = probeCallbacks;
    if (index < 0) {
      return callback;
    }
    if (index < made.length && made[index] != null) {
      return made[index];
    }
    MethodHandle[] grown = made;
    if (index >= made.length) {
      grown = new MethodHandle[Math.max(index + 1, made.length * 2)];
      System.arraycopy(made, 0, grown, 0, made.length);
    } else {
      grown = made.clone();
    }
    grown[index] = callback;
    probeCallbacks = grown;
    return callback;
  }
}
