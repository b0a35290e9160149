/** What LinkTarget widens. */
public class Narrow extends Wide {
  @Override
  String name() {
    return "narrow";
  }
}
