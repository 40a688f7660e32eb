#!/usr/bin/python3
"""Checks the library's layering against its build graph.

The build writes one line per library target (see CMakeLists.txt beside this file): its name,
its source folder, the include roots it owns and the targets it links directly. This script
then fails when
  - a target links a target of a higher or the same layer (the order is LAYERS below), or
  - a library file includes a header that its target neither owns nor reaches through what it
    links (an upward include, a sideways include, or one into the emulator, the test support
    or the tests), whatever include path made it compile.
"""
import os
import re
import sys

# Lowest first. A target may link only targets of earlier layers.
LAYERS = [
    {"vexo_public_headers"},
    {"vexo_c_headers", "vexo_usb_identity", "vexo_base", "vexo_log"},
    {"vexo_interfaces", "vexo_firmware_images", "vexo_chip_definitions"},
    {"Tpx3Pipeline", "vexo_config", "CyWrapper_CyUSB"},
    {"CyUsbLib", "PipelineLibCpp"},
    {"VexoSdkCppImpl"},
    {"UsbDevImpl"},
    {"ContextFactory"},
    {"VexoSdkCpp"},
    {"VexoSdk"},
]
SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".h", ".hpp", ".inl")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


class Target:
    def __init__(self, name, source_dir, roots, links):
        self.name = name
        self.source_dir = os.path.normpath(source_dir) if source_dir else None
        self.roots = [os.path.normpath(r) for r in roots]
        self.links = links


def read_targets(path, root):
    """Folders in the file are absolute or relative to root."""
    targets = {}
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            name, source_dir, roots, links = line.split("|")
            targets[name] = Target(name, os.path.join(root, source_dir) if source_dir else None,
                                   [os.path.join(root, r) for r in roots.split(";") if r],
                                   [link_name(l) for l in links.split(";") if l])
    return targets


def link_name(item):
    """The target a link item names: "$<LINK_LIBRARY:WHOLE_ARCHIVE,X>" and "$<LINK_ONLY:X>" name X."""
    m = re.fullmatch(r"\$<[A-Z_]+:(?:[^,>]*,)?([^>]+)>", item)
    return m.group(1) if m else item


def closure(targets, name):
    seen, stack = set(), [name]
    while stack:
        for dep in targets[stack.pop()].links:
            if dep in targets and dep not in seen:
                seen.add(dep)
                stack.append(dep)
    return seen


def owner_of(path, owners):
    """The owner whose folder is the longest prefix of path, or None."""
    best, best_len = None, -1
    for folder, owner in owners:
        if (path == folder or path.startswith(folder + os.sep)) and len(folder) > best_len:
            best, best_len = owner, len(folder)
    return best


def main(argv):
    if len(argv) < 3:
        print("usage: check_layers.py TARGETS_FILE SOURCE_ROOT [FOREIGN_DIR ...]", file=sys.stderr)
        return 2
    root = os.path.normpath(argv[2])
    targets = read_targets(argv[1], root)
    # Folders that the library must never reach: test support, emulator, tests.
    foreign = [os.path.normpath(os.path.join(root, d)) for d in argv[3:]]

    errors = []
    rank = {}
    for i, layer in enumerate(LAYERS):
        for name in layer:
            rank[name] = i
    for name, target in sorted(targets.items()):
        if name not in rank:
            errors.append(f"target {name} has no layer: add it to LAYERS in {__file__}")
            continue
        for dep in target.links:
            if dep in targets and rank.get(dep, -1) >= rank[name]:
                errors.append(f"target {name} links {dep}, which is not in a lower layer")

    owners = []
    for target in targets.values():
        if target.source_dir:
            owners.append((target.source_dir, target.name))
        owners.extend((r, target.name) for r in target.roots)
    owners.extend((d, "<" + os.path.relpath(d, root) + ">") for d in foreign)
    search_roots = sorted({r for t in targets.values() for r in t.roots + [t.source_dir] if r}) + foreign

    for name, target in sorted(targets.items()):
        reach = closure(targets, name) | {name}
        folders = {f for f in (target.source_dir, *target.roots) if f}
        for folder in sorted(folders):
            for dirpath, _, files in os.walk(folder):
                for file in sorted(files):
                    path = os.path.join(dirpath, file)
                    if not file.endswith(SOURCE_SUFFIXES) or owner_of(path, owners) != name:
                        continue
                    with open(path, errors="replace") as f:
                        text = f.read()
                    for included in INCLUDE.findall(text):
                        candidates = [os.path.join(dirpath, included)]
                        candidates += [os.path.join(r, included) for r in search_roots]
                        found = [os.path.normpath(c) for c in candidates if os.path.isfile(c)]
                        if not found:
                            continue  # generated or outside the tree
                        found_owners = [owner_of(c, owners) for c in found]
                        if any(o in reach for o in found_owners):
                            continue
                        rel = os.path.relpath(path, root)
                        errors.append(f"{rel}: includes \"{included}\" of {found_owners[0]}, "
                                      f"which {name} does not link")
    for e in errors:
        print("layering:", e)
    if errors:
        return 1
    print(f"layering: {len(targets)} targets in {len(LAYERS)} layers, no forbidden edge")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
