import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.util.ArrayList;
import java.util.List;
import java.util.Random;
import java.util.concurrent.CopyOnWriteArrayList;
import java.util.concurrent.atomic.AtomicLong;

// Calls the natives with arguments JNI cannot take. Usage: HostileCalls table|fuzz callback (under the agent,
// com.brantel.runtime.Callback) or HostileCalls table|fuzz natives LIBRARY (the host's com.brantel.Natives and
// HostApiNatives, after System.load); fuzz takes THREADS CALLS (calls per thread) SEED.
// table prints "<call> threw <class>" or "<call>=<result>" per call; fuzz prints "calls=<n>" once all threads
// are done. Either way the JVM must end normally.
public final class HostileCalls {
  // The members reached with real identifiers.
  static final class Target {
    int i = 3;
    long j = 4;
    String text = "text";
    static Object shared = "shared";

    String m(String prefix, int n) {
      return prefix + n;
    }

    static int add(int a, int b) {
      return a + b;
    }

    static void fail() {
      throw new IllegalStateException("boom");
    }
  }

  // Natives left out of the random driver: createMutex keeps a lock open for good at each call, by design.
  static final List<String> LEFT_OUT = java.util.Arrays.asList("createMutex");

  // The natives whose long answers are identifiers or handles for others to take.
  static final List<String> ID_SOURCES = java.util.Arrays.asList("getFieldId", "getMethodId", "createObjectMap",
      "createStorage", "createDatabase");

  static List<Class<?>> owners = new ArrayList<>();

  static Method find(String name) {
    for (Class<?> owner : owners) {
      for (Method method : owner.getDeclaredMethods()) {
        if (method.getName().equals(name) && Modifier.isNative(method.getModifiers())) return method;
      }
    }
    throw new IllegalArgumentException("no native " + name);
  }

  static Object call(String name, Object... arguments) throws Throwable {
    try {
      return find(name).invoke(null, arguments);
    } catch (InvocationTargetException e) {
      throw e.getCause();
    }
  }

  static void show(String label, String name, Object... arguments) {
    try {
      Object result = call(name, arguments);
      System.out.println(label + "=" + (result instanceof Object[] ? "array" : result));
    } catch (Throwable t) {
      System.out.println(label + " threw " + t.getClass().getName());
    }
  }

  static long id(String name, Object... arguments) throws Throwable {
    return (Long) call(name, arguments);
  }

  static void table(boolean host) throws Throwable {
    Class<?> t = Target.class;
    Target target = new Target();
    long i = id("getFieldId", t, "i", "I", false);
    long text = id("getFieldId", t, "text", "Ljava/lang/String;", false);
    long shared = id("getFieldId", t, "shared", "Ljava/lang/Object;", true);
    long m = id("getMethodId", t, "m", "(Ljava/lang/String;I)Ljava/lang/String;", false);
    long add = id("getMethodId", t, "add", "(II)I", true);
    long toString = id("getMethodId", Object.class, "toString", "()Ljava/lang/String;", false);
    if (!host) {
      show("throwException null", "throwException", (Object) null);
      show("throwException int", "throwException", int.class);
      show("throwException String", "throwException", String.class);
      show("throwException int[]", "throwException", int[].class);
      show("throwException Runnable", "throwException", Runnable.class);
      show("throwException IllegalStateException", "throwException", IllegalStateException.class);
    }
    show("getFieldId int", "getFieldId", int.class, null, null, false);
    show("getFieldId static int", "getFieldId", int.class, "x", "I", true);
    show("getFieldId void", "getFieldId", void.class, "x", "I", false);
    show("getFieldId null class", "getFieldId", null, "i", "I", false);
    show("getMethodId int", "getMethodId", int.class, null, null, false);
    show("getMethodId static int", "getMethodId", int.class, "x", "()V", true);
    show("getMethodId array", "getMethodId", int[].class, "hashCode", "()I", false);
    show("getFieldObjectValue int", "getFieldObjectValue", int.class, null, 0L);
    show("getFieldObjectValue zero id", "getFieldObjectValue", t, target, 0L);
    show("getFieldObjectValue negative id", "getFieldObjectValue", t, target, -8L);
    show("getFieldObjectValue other object", "getFieldObjectValue", t, "a string", text);
    show("getFieldObjectValue primitive field", "getFieldObjectValue", t, target, i);
    show("getFieldObjectValue instance field statically", "getFieldObjectValue", t, null, text);
    show("getFieldObjectValue static field on object", "getFieldObjectValue", t, target, shared);
    show("getFieldObjectValue static field on int", "getFieldObjectValue", int.class, null, shared);
    show("getFieldObjectValue static field on String", "getFieldObjectValue", String.class, null, shared);
    show("getFieldObjectValue method id", "getFieldObjectValue", t, target, m);
    show("setFieldObjectValue int", "setFieldObjectValue", int.class, null, 0L, null);
    show("setFieldObjectValue wrong value", "setFieldObjectValue", t, target, text, new int[3]);
    show("setFieldObjectValue other object", "setFieldObjectValue", t, new Object(), text, "x");
    show("getFieldPrimValue wrong code", "getFieldPrimValue", t, target, i, (int) 'J');
    show("getFieldPrimValue object field", "getFieldPrimValue", t, target, text, (int) 'I');
    show("getFieldPrimValue other object", "getFieldPrimValue", t, new int[8], i, (int) 'I');
    show("callObjectMethod int[3]", "callObjectMethod", RuntimeException.class, new int[3], 0L, 4L, new Object[1],
        new long[0]);
    show("callObjectMethod other object", "callObjectMethod", t, new int[3], m, 2L, new Object[] {"s", null},
        new long[] {0, 1});
    show("callObjectMethod null object", "callObjectMethod", null, null, 0L, -1L, new Object[0], null);
    show("callObjectMethod instance statically", "callObjectMethod", t, null, m, 2L, new Object[] {"s", null},
        new long[] {0, 1});
    show("callObjectMethod too few arguments", "callObjectMethod", t, target, m, 0L, new Object[0], null);
    show("callObjectMethod too many arguments", "callObjectMethod", t, target, m, 2L, new Object[3], new long[3]);
    show("callObjectMethod huge arguments", "callObjectMethod", t, target, m, 2L, new Object[100000], null);
    show("callObjectMethod primitive as object", "callObjectMethod", t, target, m, 0L, new Object[] {"s", 5}, null);
    show("callObjectMethod object as primitive", "callObjectMethod", t, target, m, 3L, new Object[2],
        new long[] {1, 1});
    show("callObjectMethod wrong argument type", "callObjectMethod", t, target, m, 2L, new Object[] {7, null},
        new long[] {0, 1});
    show("callObjectMethod int result", "callObjectMethod", t, null, add, 3L, new Object[2], new long[] {1, 2});
    show("callObjectMethod on an array", "callObjectMethod", Object.class, new int[2], toString, 0L, new Object[0],
        null);
    show("callObjectMethod field id", "callObjectMethod", t, target, text, 0L, new Object[0], null);
    show("callPrimOrVoidMethod wrong result", "callPrimOrVoidMethod", t, null, add, 3L, (int) 'J', new Object[2],
        new long[] {1, 2});
    show("callPrimOrVoidMethod zero id", "callPrimOrVoidMethod", t, null, 0L, 0L, (int) 'V', new Object[0], null);
    show("callPrimOrVoidMethod on int", "callPrimOrVoidMethod", int.class, null, add, 3L, (int) 'I', new Object[2],
        new long[] {1, 2});
    show("callPrimOrVoidMethod add", "callPrimOrVoidMethod", t, null, add, 3L, (int) 'I', new Object[2],
        new long[] {1, 2});
    if (host) {
      show("setFieldPrimValue wrong code", "setFieldPrimValue", t, target, i, (int) 'J', 1L);
      show("setFieldPrimValue object field", "setFieldPrimValue", t, target, text, (int) 'J', 1L);
      show("setFieldPrimValue int", "setFieldPrimValue", int.class, null, 0L, (int) 'I', 1L);
      show("deleteStorage unknown", "deleteStorage", -16L);
      long storage = id("createStorage", 4);
      show("deleteStorage", "deleteStorage", storage);
      show("deleteStorage twice", "deleteStorage", storage);
      show("getRefCountImpl deleted", "getRefCountImpl", storage, 1);
      // A storage that a native works on cannot be deleted under it.
      long busy = id("createStorage", 3);
      java.nio.file.Path directory = java.nio.file.Files.createTempDirectory("hostile");
      Runnable deleting = () -> show("deleteStorage in use", "deleteStorage", busy);
      show("computeDominatorsImpl deleting its storage", "computeDominatorsImpl",
          directory.resolve("in.dgi").toString(), directory.resolve("out.idom").toString(),
          directory.resolve("none.idom").toString(), deleting, busy, new int[] {1}, new int[] {0b1110});
      show("deleteStorage after use", "deleteStorage", busy);
      for (java.io.File file : directory.toFile().listFiles()) file.delete();
      directory.toFile().delete();
      show("deleteDatabaseImpl unknown", "deleteDatabaseImpl", -16L);
      long database = id("createDatabase");
      show("deleteDatabaseImpl", "deleteDatabaseImpl", database);
      show("deleteDatabaseImpl twice", "deleteDatabaseImpl", database);
      show("getOtherProcessCpuTimeNs max", "getOtherProcessCpuTimeNs", Integer.MAX_VALUE);
      show("getOtherProcessCpuTimeNs 2^29", "getOtherProcessCpuTimeNs", 1 << 29);
      show("getOtherProcessCpuTimeNs negative", "getOtherProcessCpuTimeNs", -1);
      show("getOtherProcessCpuTimeNs 0", "getOtherProcessCpuTimeNs", 0);
      show("getCommandLineByPid max", "getCommandLineByPid", Integer.MAX_VALUE);
      show("getProcessPathByPid negative", "getProcessPathByPid", Integer.MIN_VALUE);
      show("getProcessOwner 0", "getProcessOwner", 0);
      show("getProcessBitnessImpl max", "getProcessBitnessImpl", Integer.MAX_VALUE);
      show("isLivePid max", "isLivePid", Integer.MAX_VALUE);
      show("getProcessID max", "getProcessID", (long) Integer.MAX_VALUE);
    }
    System.out.println("table done");
  }

  // The values the driver passes: nothing forged. Identifiers and handles are 0, negative, or real ones that
  // the natives answered.
  static final class Values {
    final Random random;
    final List<Long> real;
    final Target target = new Target();

    Values(long seed, List<Long> real) {
      this.random = new Random(seed);
      this.real = real;
    }

    <T> T pick(T[] choices) {
      return choices[random.nextInt(choices.length)];
    }

    Object of(Class<?> type) {
      if (type == int.class) {
        return pick(new Integer[] {0, -1, 1, 2, 5, 64, (int) 'I', (int) 'J', (int) 'L', (int) 'V', (int) 'X', Integer.MIN_VALUE, Integer.MAX_VALUE,
            random.nextInt(100) - 10});
      }
      if (type == long.class) {
        if (!real.isEmpty() && random.nextInt(3) == 0) return real.get(random.nextInt(real.size()));
        return pick(new Long[] {0L, -1L, -8L, Long.MIN_VALUE, -(long) random.nextInt(1 << 20)});
      }
      if (type == boolean.class) return random.nextBoolean();
      if (type == short.class) return (short) (random.nextInt(65536) - 32768);
      if (type == String.class) {
        return pick(new String[] {null, "", "x", "I", "()V", "i", "m", "Ljava/lang/String;", "d_getPid", "d_get_env",
            "d_set_env", "d_clear_charts", "*", "java.lang.*", "[", "/", "\u0000", "com/brantel/Missing",
            "Ljava/lang/Object;"});
      }
      if (type == Class.class) {
        return pick(new Class<?>[] {null, int.class, void.class, long[].class, Object.class, String.class,
            Runnable.class, RuntimeException.class, Target.class});
      }
      if (type == Object.class) {
        return pick(new Object[] {null, target, new Object(), "s", new int[3], 5, Target.class, int.class,
            new Object[2]});
      }
      if (type == int[].class) {
        int[] values = new int[pick(new Integer[] {0, 1, 3, 12, 40})];
        for (int k = 0; k < values.length; k++) values[k] = (Integer) of(int.class);
        return random.nextInt(6) == 0 ? null : values;
      }
      if (type == long[].class) {
        long[] values = new long[random.nextInt(4)];
        for (int k = 0; k < values.length; k++) values[k] = random.nextInt(100) - 50;
        return random.nextInt(6) == 0 ? null : values;
      }
      if (type == Object[].class) {
        Object[] values = new Object[random.nextInt(4)];
        for (int k = 0; k < values.length; k++) values[k] = of(Object.class);
        return random.nextInt(6) == 0 ? null : values;
      }
      if (type == String[].class) {
        String[] values = new String[random.nextInt(4)];
        for (int k = 0; k < values.length; k++) values[k] = (String) of(String.class);
        return random.nextInt(6) == 0 ? null : values;
      }
      if (type == byte[].class) {
        return pick(new byte[][] {null, new byte[0], {(byte) 0xCA, (byte) 0xFE, (byte) 0xBA, (byte) 0xBE, 0, 0}});
      }
      if (type == byte[][].class) return pick(new byte[][][] {null, {}, {null}, {{1, 2}}, {(byte[]) of(byte[].class)}});
      throw new IllegalArgumentException("no values of " + type);
    }

    // Port ranges stay a few ports wide; recording modes are ones the natives know, or not.
    Object[] argumentsOf(Method method) {
      Class<?>[] types = method.getParameterTypes();
      Object[] arguments = new Object[types.length];
      for (int k = 0; k < types.length; k++) arguments[k] = of(types[k]);
      if (method.getName().startsWith("getFreePort")) {
        int from = pick(new Integer[] {-3, 0, 1, 65534, 65536, 1 << 24});
        arguments[0] = from;
        arguments[1] = from + random.nextInt(3) - 1;
      }
      // Now and then a recording really starts, so that the natives its instrumentation reaches run with odd
      // arguments while it does.
      // Snapshots and replies go nowhere: to no descriptor, and to no file that can be made.
      if (method.getName().equals("captureSnapshot")) {
        arguments[0] = pick(new String[] {null, "", "/", "/nonexistent-directory/snapshot"});
        arguments[1] = -1;
      } else if (method.getName().equals("writeTables")) {
        arguments[0] = -1;
      } else if (method.getName().equals("startCpuProfiling")) {
        arguments[0] = pick(new Long[] {0x4L, 0xcL, 0x1004L, 0x20004L, 0x40004L, 0L, -1L, 7L});
      } else if (method.getName().equals("startAllocationRecording")) {
        arguments[2] = pick(new Long[] {0x2L, 0x2002L, 0x4002L, 0L, -1L, 3L});
      }
      return arguments;
    }
  }

  static void fuzz(int threads, int calls, long seed) throws Throwable {
    List<Method> natives = new ArrayList<>();
    for (Class<?> owner : owners) {
      for (Method method : owner.getDeclaredMethods()) {
        if (Modifier.isNative(method.getModifiers()) && !LEFT_OUT.contains(method.getName())) natives.add(method);
      }
    }
    natives.sort((a, b) -> a.toString().compareTo(b.toString()));
    // Real identifiers of every kind, and whatever long the natives answer later.
    List<Long> real = new CopyOnWriteArrayList<>();
    String[][] fields = {{"i", "I", "false"}, {"j", "J", "false"}, {"text", "Ljava/lang/String;", "false"},
        {"shared", "Ljava/lang/Object;", "true"}};
    for (String[] field : fields) {
      real.add(id("getFieldId", Target.class, field[0], field[1], Boolean.valueOf(field[2])));
    }
    real.add(id("getMethodId", Target.class, "m", "(Ljava/lang/String;I)Ljava/lang/String;", false));
    real.add(id("getMethodId", Target.class, "add", "(II)I", true));
    real.add(id("getMethodId", Target.class, "fail", "()V", true));
    real.add(id("getMethodId", Object.class, "hashCode", "()I", false));
    AtomicLong done = new AtomicLong();
    List<Throwable> failures = new CopyOnWriteArrayList<>();
    List<Thread> running = new ArrayList<>();
    for (int n = 0; n < threads; n++) {
      final Values values = new Values(seed + n, real);
      Thread thread = new Thread(() -> {
        for (int c = 0; c < calls; c++) {
          Method method = natives.get(values.random.nextInt(natives.size()));
          try {
            Object result = method.invoke(null, values.argumentsOf(method));
            if (ID_SOURCES.contains(method.getName()) && (Long) result != 0 && real.size() < 4096) {
              real.add((Long) result);
            }
          } catch (InvocationTargetException refused) {
            // The refusals are the point.
          } catch (Throwable t) {
            failures.add(t);
          }
          done.incrementAndGet();
        }
      });
      running.add(thread);
      thread.start();
    }
    for (Thread thread : running) thread.join();
    for (Throwable failure : failures) failure.printStackTrace();
    System.out.println("calls=" + done.get() + " natives=" + natives.size() + " failures=" + failures.size());
  }

  public static void main(String[] args) throws Throwable {
    int next = 2;
    if (args[1].equals("natives")) {
      System.load(args[next++]);
      owners.add(Class.forName("com.brantel.Natives"));
      owners.add(Class.forName("com.brantel.tallyscope.hostApi.HostApiNatives"));
    } else {
      owners.add(Class.forName("com.brantel.runtime.Callback"));
    }
    if (args[0].equals("table")) {
      table(args[1].equals("natives"));
    } else {
      fuzz(Integer.parseInt(args[next]), Integer.parseInt(args[next + 1]), Long.parseLong(args[next + 2]));
    }
  }
}
