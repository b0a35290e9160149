// The program's class that RequestProbe is woven into (ProbesApart loads it).
package ff;

public class Servlet {
  public String service(Request request) {
    return "served " + request.text;
  }

  public static String serve(String text) {
    return new Servlet().service(new Request(text));
  }
}
