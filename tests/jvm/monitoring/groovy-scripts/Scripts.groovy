// Twenty scripts evaluated at run time, as a program that runs its users' scripts does: Groovy compiles
// each into a class of a loader of its own, Script1 to Script20, whose run() calls its twice() 300 times.
def shell = new GroovyShell()
long sum = 0
for (int i = 1; i <= 20; i++) {
  def text = "int twice(int x) { x * 2 }\nint s = 0\nfor (int k = 0; k < 300; k++) { s += twice(k) }\ns"
  sum += shell.evaluate(text, "Script${i}.groovy") as long
}
println "scripts sum $sum"
