/**
 * Makes as many objects that a static array keeps as objects that nothing keeps (its first argument), then
 * leaves the way its second argument names (Leaving.leave), with no collection asked for in between: the
 * snapshot on exit must hold both kinds.
 */
public class KeptAndDropped {
  static final class Kept {
    final int id;

    Kept(int id) {
      this.id = id;
    }
  }

  static final class Dropped {
    final int id;

    Dropped(int id) {
      this.id = id;
    }
  }

  static Kept[] kept;
  static Dropped last;

  public static void main(String[] args) throws Exception {
    int count = Integer.parseInt(args[0]);
    kept = new Kept[count];
    for (int i = 0; i < count; i++) {
      kept[i] = new Kept(i);
      last = new Dropped(i);
    }
    last = null;
    System.out.println("made " + count);
    Leaving.leave(args[1]);
  }
}
