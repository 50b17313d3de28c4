"""Prints the folder, relative to PREFIX, in which this interpreter looks for packages that
are installed under PREFIX:

    python3 site_dir.py PREFIX

The folders searched are the interpreter's site folders and the user's own (site), for
Debian's python3: /usr/lib/python3/dist-packages for /usr (the deb_system scheme),
/usr/local/lib/python3.X/dist-packages for /usr/local, ~/.local/lib/python3.X/site-packages
for ~/.local. The first of them directly below PREFIX/lib wins. A prefix the interpreter does
not search gets the folder of sysconfig's posix_prefix scheme, lib/python3.X/site-packages,
which PYTHONPATH or a .pth file can then name.
"""

import os
import site
import sys
import sysconfig


def site_dir(prefix):
    prefix = os.path.abspath(prefix)
    searched = list(site.getsitepackages())
    if site.ENABLE_USER_SITE:
        searched.append(site.getusersitepackages())
    for folder in searched:
        relative = os.path.relpath(os.path.abspath(folder), prefix)
        if relative.split(os.sep)[0] == "lib":
            return relative
    scheme = "posix_prefix" if "posix_prefix" in sysconfig.get_scheme_names() else None
    folder = sysconfig.get_path("purelib", scheme, vars={"base": prefix, "platbase": prefix})
    return os.path.relpath(folder, prefix)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: site_dir.py PREFIX")
    print(site_dir(sys.argv[1]))
