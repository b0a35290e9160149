/** What LinkTarget widens to. */
public class Wide {
  String name() {
    return "wide";
  }
}
