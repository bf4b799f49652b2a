# Compiler launcher of the unity checks (see _ferro_unity_check): runs the
# compile command it is given for syntax only and, when that passes, creates
# the object file the command names, so that the build tool counts the check
# as done until one of the sources changes.
out=
previous=
for argument in "$@"; do
  [ "$previous" = "-o" ] && out=$argument
  previous=$argument
done
"$@" -fsyntax-only && : >"$out"
