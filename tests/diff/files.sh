# Files: push and pull of files and folders, adb's placement rules, --sync,
# pull -a, failures, on a current device and on an old one (sync v1).
# Sourced by run.sh; see there for diff_case and the DIFF_* variables.

# ---- helpers of these cases ----
IFS=, read -r DIFF_CONFIG1 _ <<<"$DDMS_DEVICE_CONFIGS"
files_seed=$DIFF_WORK/files-seed
mkdir -p "$files_seed"
head -c 70001 /dev/urandom >"$files_seed/y.bin"
head -c 65536 /dev/urandom >"$files_seed/p64k.bin"

# A local tree in the side's folder: nesting, an empty folder, an empty
# file, spaces and non-ASCII names, a symlink, modes and times.
local_tree() {
  rm -rf tree && mkdir -p tree/a/b tree/empty
  printf hi >tree/a/x.txt
  cp "$files_seed/y.bin" tree/a/b/y.bin
  : >tree/zero
  printf 'ü' >"tree/sp ace ü.txt"
  ln -s a/x.txt tree/link
  chmod 0750 tree/a/b/y.bin
  touch -d '2021-02-03 04:05:06' tree/a/x.txt tree/a/b/y.bin tree/zero "tree/sp ace ü.txt"
  printf one >one.txt && printf two >two.txt
  touch -d '2021-02-03 04:05:06' one.txt two.txt
}
# The same tree on a device (root $1), at /data/local/tmp/ds.
device_tree() {
  local d=$1/data/local/tmp/ds
  rm -rf "$d" && mkdir -p "$d/a/b" "$d/empty"
  printf hi >"$d/a/x.txt"
  cp "$files_seed/y.bin" "$d/a/b/y.bin"
  cp "$files_seed/p64k.bin" "$d/p64k.bin"
  : >"$d/zero"
  printf 'ü' >"$d/sp ace ü.txt"
  ln -s a/x.txt "$d/link"
  chmod 0750 "$d/a/b/y.bin"
  touch -h -d '2021-02-03 04:05:06' "$d/a/x.txt" "$d/a/b/y.bin" "$d/zero" "$d/sp ace ü.txt"
}
# What is in a folder: type, size, and the bytes' checksum or a link's target.
tree_of() {
  [[ -d "$1" ]] || { echo "(no $1)"; return; }
  (cd "$1" && find . -mindepth 1 | LC_ALL=C sort | while IFS= read -r f; do
    if [[ -L "$f" ]]; then
      echo "l $f -> $(readlink "$f")"
    elif [[ -d "$f" ]]; then
      echo "d $f"
    else
      echo "f $f $(stat -c %s "$f") $(md5sum <"$f" | cut -c1-12)"
    fi
  done)
}
# The same with the modes and times of the files (pull -a).
tree_kept() { (cd "$1" && find . -mindepth 1 -type f | LC_ALL=C sort | while IFS= read -r f; do
  echo "$f $(stat -c '%a %Y' "$f")"; done); }

dev1_clean() { rm -rf "$DIFF_ROOT1/data/local/tmp/df"; mkdir -p "$DIFF_ROOT1/data/local/tmp/df"; echo '{}' >"$DIFF_CONFIG1"; local_tree; }
old_clean() { rm -rf "$DIFF_ROOT_OLD/data/local/tmp/df"; mkdir -p "$DIFF_ROOT_OLD/data/local/tmp/df"; local_tree; }
dev1_df() { tree_of "$DIFF_ROOT1/data/local/tmp/df"; }
old_df() { tree_of "$DIFF_ROOT_OLD/data/local/tmp/df"; }
dev1_synced() { dev1_clean; diff_adb -s "$DIFF_S1" push tree /data/local/tmp/df/ >/dev/null; }
dev1_refusing() {
  dev1_clean
  echo '{"refuse":[{"dir":"/data/local/tmp/df/ro","text":"Permission denied"}]}' >"$DIFF_CONFIG1"
}
dev1_source() { device_tree "$DIFF_ROOT1"; echo '{}' >"$DIFF_CONFIG1"; }
old_source() { device_tree "$DIFF_ROOT_OLD"; }
dev1_refusing_recv() {
  dev1_source
  echo '{"refuse":[{"dir":"/data/local/tmp/ds/a/b","text":"open failed: Permission denied","requests":["RECV"]}]}' \
    >"$DIFF_CONFIG1"
}
here_tree() { tree_of .; }
here_kept() { tree_kept .; }

errors_on_stdout=(--differs stdout "adb prints its errors on stdout, ddms on stderr"
  --differs stderr=text "ddms says what failed on stderr")

# ---- push ----
diff_case push-file --setup dev1_clean --effect dev1_df -- -s "$DIFF_S1" push one.txt /data/local/tmp/df/one.bin
diff_case push-file-into-folder --setup dev1_clean --effect dev1_df -- -s "$DIFF_S1" push one.txt /data/local/tmp/df
diff_case push-several --setup dev1_clean --effect dev1_df -- -s "$DIFF_S1" push one.txt two.txt /data/local/tmp/df/
diff_case push-folder-into-folder --setup dev1_clean --effect dev1_df -- -s "$DIFF_S1" push tree /data/local/tmp/df/
diff_case push-folder-as-path --setup dev1_clean --effect dev1_df -- -s "$DIFF_S1" push tree /data/local/tmp/df/new
diff_case push-folder-and-file --setup dev1_clean --effect dev1_df -- \
  -s "$DIFF_S1" push tree one.txt /data/local/tmp/df/
diff_case push-sync-unchanged --setup dev1_synced --effect dev1_df -- -s "$DIFF_S1" push --sync tree /data/local/tmp/df/
diff_case push-sync-file --setup dev1_synced --effect dev1_df -- -s "$DIFF_S1" push --sync one.txt /data/local/tmp/df/
diff_case push-old-device --setup old_clean --effect old_df \
  --differs effect "ddms makes the empty folder; adb makes none on a device without shell v2" -- \
  -s "$DIFF_OLD" push tree /data/local/tmp/df/
diff_case push-several-to-missing --setup dev1_clean --effect dev1_df "${errors_on_stdout[@]}" -- \
  -s "$DIFF_S1" push one.txt two.txt /data/local/tmp/df/missing
diff_case push-missing-local --setup dev1_clean --effect dev1_df "${errors_on_stdout[@]}" -- \
  -s "$DIFF_S1" push nothere /data/local/tmp/df/
diff_case push-refused --setup dev1_refusing --effect dev1_df "${errors_on_stdout[@]}" -- \
  -s "$DIFF_S1" push one.txt /data/local/tmp/df/ro/one.txt
diff_case push-usage -- -s "$DIFF_S1" push one.txt

# ---- pull ----
diff_case pull-file --setup dev1_source --effect here_tree -- -s "$DIFF_S1" pull /data/local/tmp/ds/p64k.bin
diff_case pull-file-as-path --setup dev1_source --effect here_tree -- \
  -s "$DIFF_S1" pull /data/local/tmp/ds/a/x.txt got.txt
diff_case pull-several --setup dev1_source --effect here_tree -- \
  -s "$DIFF_S1" pull /data/local/tmp/ds/a/x.txt /data/local/tmp/ds/zero .
diff_case pull-folder --setup dev1_source --effect here_tree -- -s "$DIFF_S1" pull /data/local/tmp/ds
diff_case pull-folder-as-path --setup dev1_source --effect here_tree -- -s "$DIFF_S1" pull /data/local/tmp/ds/a got
diff_case pull-keep-modes-and-times --setup dev1_source --effect here_kept -- \
  -s "$DIFF_S1" pull -a /data/local/tmp/ds/a kept
# A symlink in a pulled folder arrives as the file it points to.
link_kept() { tree_kept got | grep '^./link '; }
diff_case pull-keep-link --setup dev1_source --effect link_kept \
  --differs effect "ddms gives a pulled symlink its target's mode and time; adb gives it 0755 and 1970" -- \
  -s "$DIFF_S1" pull -a /data/local/tmp/ds got
# Over an existing file with its own permission bits.
dev1_source_over_old() { dev1_source; printf old >got.txt; chmod 0751 got.txt; }
here_over() { tree_of .; stat -c '%a' got.txt; }
diff_case pull-over-existing --setup dev1_source_over_old --effect here_over \
  --differs effect "a replaced file keeps its permission bits in ddms (as cp and rsync leave them); adb makes it 0644" -- \
  -s "$DIFF_S1" pull /data/local/tmp/ds/a/x.txt got.txt
# Into a folder still to be made: its last name only, as adb makes it.
diff_case pull-folder-into-new-folder --setup dev1_source --effect here_tree -- \
  -s "$DIFF_S1" pull /data/local/tmp/ds/a new/
# A file into such a folder: refused, nothing made.
diff_case pull-file-into-new-folder --setup dev1_source --effect here_tree "${errors_on_stdout[@]}" -- \
  -s "$DIFF_S1" pull /data/local/tmp/ds/a/x.txt new/
# A link already below the destination (left by an earlier run, or planted).
dev1_source_planted() { dev1_source; rm -rf got elsewhere; mkdir -p got/ds elsewhere; ln -s ../../elsewhere got/ds/a; }
diff_case pull-through-planted-link --setup dev1_source_planted --effect here_tree "${errors_on_stdout[@]}" \
  --differs effect "ddms never follows a link already below the destination; adb 29 writes through it, into elsewhere/" \
  --differs status=1 "the link in the way is a failed entry of the pull" -- \
  -s "$DIFF_S1" pull /data/local/tmp/ds got
diff_case pull-old-device --setup old_source --effect here_tree -- -s "$DIFF_OLD" pull /data/local/tmp/ds
diff_case pull-missing --effect here_tree "${errors_on_stdout[@]}" -- -s "$DIFF_S1" pull /data/local/tmp/none.bin
diff_case pull-several-to-missing --setup dev1_source --effect here_tree "${errors_on_stdout[@]}" -- \
  -s "$DIFF_S1" pull /data/local/tmp/ds/a/x.txt /data/local/tmp/ds/zero missing
diff_case pull-refused-mid-tree --setup dev1_refusing_recv --effect here_tree "${errors_on_stdout[@]}" \
  --differs effect "ddms goes on with the other files and reports each failure; adb stops at the first" -- \
  -s "$DIFF_S1" pull /data/local/tmp/ds
echo '{}' >"$DIFF_CONFIG1"
