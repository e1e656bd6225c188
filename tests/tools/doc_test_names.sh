#!/usr/bin/env bash
# Every test and scenario a documentation page names as the check of one of
# its statements exists: CTest knows the test, the scenario file is there.
# A page that names a test renamed or removed fails here instead of pointing
# its readers nowhere.
#
#   doc_test_names.sh PAGE BUILD_DIR SOURCE_DIR
set -euo pipefail
page=$1
build_dir=$2
source_dir=$3

known=$(ctest --test-dir "$build_dir" -N | sed -n 's/^ *Test *#[0-9]*: //p')
missing=0
checked=0
# test names: Suite.Name, with an instantiation prefix and a case suffix
# (Table/Suite.Name/Case), Name in mixed case (so that FILE.DLL is no test
# name); scenarios: tests/scenarios/NAME.zmx
while IFS= read -r name; do
    checked=$((checked + 1))
    case "$name" in
    tests/scenarios/*.zmx)
        if [[ ! -f "$source_dir/$name" ]]; then
            echo "$page: no scenario $name"
            missing=1
        fi
        ;;
    *)
        if ! grep -qxF -- "$name" <<<"$known"; then
            echo "$page: no test $name"
            missing=1
        fi
        ;;
    esac
done < <(grep -oE '`(tests/scenarios/[a-z_]+\.zmx|([A-Za-z0-9]+/)?[A-Za-z][A-Za-z0-9]*\.[A-Z][A-Za-z0-9]*[a-z][A-Za-z0-9]*(/[A-Za-z0-9_-]+)?)`' "$page" |
    tr -d '`' | sort -u)

if [[ $checked -eq 0 ]]; then
    echo "$page: names no test"
    exit 1
fi
if [[ $missing -ne 0 ]]; then
    exit 1
fi
echo "$page: $checked tests and scenarios named, all present"
