import java.util.concurrent.CountDownLatch;
import java.util.concurrent.locks.LockSupport;

// A heap whose records a test counts exactly, in two memory snapshots: a chain of 1000 records reached
// from a static field, 100 int arrays of the lengths 0 to 99, one record held only by a parked thread's
// local variable, and, made between the two snapshots, 500 more objects.
//   CountedHeap <first path> <second path>
// Prints what each capture returned.
public class CountedHeap {
  static final int CHAIN = 1000;
  static final int ARRAYS = 100;
  static final int LATER = 500;

  static final class Counted {
    final int id;
    final long square;
    Counted next;

    Counted(int id) {
      this.id = id;
      this.square = (long) id * id;
    }
  }

  static final class Later {
    final int id;

    Later(int id) {
      this.id = id;
    }
  }

  static Counted head;
  static int[][] lengths;
  static Later[] later;

  static volatile boolean release;

  // Holds its local until released; the heap's roots show it in this frame.
  static void parkAndHold(CountDownLatch parked) {
    Counted held = new Counted(-1);
    parked.countDown();
    while (!release) LockSupport.park();
    if (held.id != -1) throw new AssertionError();
  }

  static Object capture(String path) throws Exception {
    return AgentCalls.callback("captureSnapshot", String.class, int.class, long.class).invoke(null, path, 0, 1L);
  }

  public static void main(String[] args) throws Exception {
    for (int id = CHAIN - 1; id >= 0; id--) {
      Counted counted = new Counted(id);
      counted.next = head;
      head = counted;
    }
    lengths = new int[ARRAYS][];
    for (int length = 0; length < ARRAYS; length++) {
      lengths[length] = new int[length];
      for (int i = 0; i < length; i++) lengths[length][i] = 3 * i;
    }
    CountDownLatch parked = new CountDownLatch(1);
    Thread holder = new Thread(() -> parkAndHold(parked), "counted-parked");
    holder.start();
    parked.await();
    System.out.println("first=" + capture(args[0]));
    later = new Later[LATER];
    for (int id = 0; id < LATER; id++) later[id] = new Later(id);
    System.out.println("second=" + capture(args[1]));
    release = true;
    LockSupport.unpark(holder);
    holder.join();
  }
}
