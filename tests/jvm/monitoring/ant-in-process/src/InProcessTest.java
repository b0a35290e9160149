import static org.junit.Assert.assertEquals;

import org.junit.Test;

public class InProcessTest {
  @Test
  public void adds() {
    assertEquals(4, 2 + 2);
  }

  @Test
  public void catchesWhatItThrows() {
    try {
      throw new IllegalStateException("thrown");
    } catch (IllegalStateException e) {
      assertEquals("thrown", e.getMessage());
    }
  }
}
