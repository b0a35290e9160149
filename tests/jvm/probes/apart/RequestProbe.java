// A probe whose callback names a type of the program's, which the probe's loader may not see as the
// probed class's loader does.
package apart;

import com.brantel.probes.*;
import ff.Request;

@MethodPattern("ff.Servlet:service(ff.Request)")
public class RequestProbe {
  public static void onEnter(@Param(1) Request request) {
    System.out.println("RequestProbe saw " + request.text);
  }
}
