/** Work of a child-first loader's own, which names a class of the application's loader too. */
public class ChildFirstWork {
  private ChildFirstWork() {}

  /** Has the defining loader resolve a class that the application's loader defines. */
  public static String resolveForeign() {
    return IsolatedWork.class.getName();
  }

  public static String run() {
    return HostileWork.run();
  }
}
