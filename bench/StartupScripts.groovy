// What bench/startup.sh runs under Groovy: scripts evaluated at run time, each compiled to classes of its
// own (a script class, a class it declares and a closure), as a program that evaluates user scripts does.
def shell = new GroovyShell()
long sum = 0
for (int i = 0; i < 100; i++) {
  sum += shell.evaluate("class C$i { int f(int x) { x * $i + ${i % 7} } }; new C$i().f(3) + [1, 2, $i].collect { it * 2 }.sum()") as long
}
println "groovy sum $sum"
