import java.lang.reflect.Method;

/**
 * Calls the agent's Java side from methods that allocate nothing of their own: askGate asks the gate for a
 * probe callback it cannot find (it logs a warning and makes a handle that does nothing), askCallback asks
 * Callback for its probes (an array it makes). ownObject allocates one object of its own. The calls go
 * through methods looked up and called often enough before allocation recording starts (exact stacks,
 * each object), so that the reflection they run through allocates nothing more.
 */
public class AgentObjects {
  static Method gate;
  static Method callback;
  static final Object[] GATE_ARGUMENTS = {-1, "absent/Probe", "onEnter", "()V"};
  static final Object[] CALLBACK_ARGUMENTS = {1};
  static Object sink;

  static void askGate() throws Exception {
    sink = gate.invoke(null, GATE_ARGUMENTS);
  }

  static void askCallback() throws Exception {
    sink = callback.invoke(null, CALLBACK_ARGUMENTS);
  }

  static void ownObject() {
    sink = new AgentObjects();
  }

  public static void main(String[] args) throws Exception {
    gate = Class.forName("java.brantel.runtime.CallbackGate")
        .getMethod("probeCallback", int.class, String.class, String.class, String.class);
    Class<?> side = Class.forName("com.brantel.runtime.Callback");
    callback = side.getMethod("getProbes", int.class);
    for (int i = 0; i < 40; i++) {
      askGate();
      askCallback();
    }
    System.out.println("start: " + side.getMethod("startAllocationRecording", int.class, int.class, long.class,
        String.class).invoke(null, 1, 0, 2L, null));
    for (int i = 0; i < 3; i++) {
      askGate();
      askCallback();
    }
    ownObject();
    System.out.println("done");
  }
}
