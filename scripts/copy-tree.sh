# Sourced by the lanes that patch a copy of the tree (test-mistakes.sh and
# test-checker.sh), from the tree's top folder.
#
# copy_tree DEST: the tree as it is, without out/ and what git ignores.
copy_tree() {
  local dest=$1
  rm -rf "$dest"
  mkdir -p "$dest"
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z --cached --others --exclude-standard |
      tar --null -T - --ignore-failed-read -cf - 2>/dev/null | tar -xf - -C "$dest"
  else
    tar --exclude=./out --exclude=./.git -cf - . | tar -xf - -C "$dest"
  fi
}
