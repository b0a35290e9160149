// A type of the program's own that a probe's callback names (ProbesApart loads it).
package ff;

public class Request {
  public final String text;

  public Request(String text) {
    this.text = text;
  }
}
