#!/usr/bin/python3
# An Ansible module that installs and removes kuv packages.
from __future__ import annotations

DOCUMENTATION = r"""
---
module: kuv
short_description: Install or remove packages with kuv
description:
  - Installs a kuv package file, or removes an installed package, by
    running kuv with C(-y).
  - Idempotent. With I(state=present) the package's record (its first
    member named exactly C(pkg.info)) is read from the file and compared
    with the installed record: the same version installed is no change;
    another version, or none, is installed (an upgrade or downgrade
    replaces the installed version). With I(state=absent) a package that
    is not installed is no change.
  - Supports check mode and diff mode (the versions before and after).
  - On failure, C(msg) is kuv's own error text.
options:
  path:
    description:
      - A package file (a gzip'd tar with C(pkg.info) and C(files/)) on the
        managed host. Needed for I(state=present); with I(state=absent) it
        names the package by its record.
    type: path
  name:
    description:
      - The package's name, for I(state=absent). With I(state=present) it
        must be the name in the file's record.
    type: str
  state:
    description: Whether the package is to be installed or not.
    type: str
    choices: [present, absent]
    default: present
  executable:
    description: The kuv to run, looked up in C(PATH) unless it is a path.
    type: str
    default: kuv
  force:
    description: Install the file even when the same version is installed.
    type: bool
    default: false
"""

EXAMPLES = r"""
- name: Install (or upgrade to) hello 1.1
  kuv:
    path: /srv/packages/hello-1.1.tar.gz

- name: Remove hello
  kuv:
    name: hello
    state: absent
"""

RETURN = r"""
name:
  description: The package's name.
  type: str
  returned: always
version:
  description: The version installed when the task is done (null for none).
  type: str
  returned: always
previous_version:
  description: The version installed before the task (null for none).
  type: str
  returned: always
stdout:
  description: What kuv printed on standard output.
  type: str
  returned: when kuv ran
stderr:
  description: What kuv printed on standard error.
  type: str
  returned: when kuv ran
"""

import re
import tarfile

from ansible.module_utils.basic import AnsibleModule

SEPARATOR = "----------------"
# kuv's fatal report opens with the time; the text after it is kuv's own.
STAMP = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")
RECORD_LIMIT = 1 << 20


class KuvError(Exception):
    pass


def strip_blanks(text):
    # kuv trims Unicode white space around keys and values; str.strip()
    # also takes the four information separators, which kuv keeps.
    keep = "\x1c\x1d\x1e\x1f"
    start, end = 0, len(text)
    while start < end and text[start].isspace() and text[start] not in keep:
        start += 1
    while end > start and text[end - 1].isspace() and text[end - 1] not in keep:
        end -= 1
    return text[start:end]


def parse_record(text):
    """The record's fields as kuv reads them: `key: value` lines, the last
    of a key winning, unknown keys and blank lines skipped."""
    record = {"name": "", "description": "", "version": "", "type": ""}
    for number, line in enumerate(text.split("\n")):
        if not strip_blanks(line):
            continue
        if ":" not in line:
            raise KuvError("invalid pkg.info format at line %d" % number)
        key, value = line.split(":", 1)
        key = strip_blanks(key)
        if key in record:
            record[key] = strip_blanks(value)
    return record


def read_package_record(path):
    """The record of the first member named exactly pkg.info."""
    try:
        with tarfile.open(path, mode="r|gz") as archive:
            for member in archive:
                if member.name != "pkg.info" or not member.isfile():
                    continue
                if member.size > RECORD_LIMIT:
                    raise KuvError("pkg.info is larger than 1 MiB")
                data = archive.extractfile(member).read()
                return parse_record(data.decode("utf-8", "surrogateescape"))
    except (OSError, EOFError, tarfile.TarError) as e:
        raise KuvError("%s: %s" % (path, e))
    raise KuvError("pkg.info not found in archive")


def kuv_error(result):
    """kuv's own words for a failed run, less the time stamp."""
    rc, out, err = result
    text = STAMP.sub("", err.strip()) or out.strip()
    return text or "kuv ended with status %d" % rc


def run_kuv(module, args):
    return module.run_command([module.params["executable"]] + args)


def installed_version(module, name):
    """The installed version of `name`, or None when it is not installed."""
    if not name or name.startswith("-"):
        return None
    rc, out, err = run_kuv(module, ["info", name])
    if rc != 0:
        module.fail_json(msg=kuv_error((rc, out, err)), stdout=out, stderr=err)
    # A separator, then name, description, version and type, one a line.
    lines = out.split("\n")
    if len(lines) < 5 or lines[0] != SEPARATOR or not lines[3].startswith("version: "):
        return None
    return lines[3][len("version: "):]


def show(name, version):
    return "%s %s\n" % (name, version) if version is not None else ""


def main():
    module = AnsibleModule(
        argument_spec=dict(
            path=dict(type="path"),
            name=dict(type="str"),
            state=dict(type="str", choices=["present", "absent"], default="present"),
            executable=dict(type="str", default="kuv"),
            force=dict(type="bool", default=False),
        ),
        required_one_of=[["path", "name"]],
        required_if=[["state", "present", ["path"]]],
        supports_check_mode=True,
    )
    path = module.params["path"]
    name = module.params["name"]
    present = module.params["state"] == "present"

    wanted = None
    if path:
        try:
            record = read_package_record(path)
        except KuvError as e:
            module.fail_json(msg="Could not read package\nError: %s" % e)
        if name and name != record["name"]:
            module.fail_json(
                msg="the package file holds %s, not %s" % (record["name"], name))
        name = record["name"]
        wanted = record["version"]

    before = installed_version(module, name)
    if present:
        changed = before is None or before != wanted or module.params["force"]
        after = wanted
        command = ["install", "-y", path]
    else:
        changed = before is not None
        after = None
        command = ["remove", "-y", name]

    result = dict(changed=changed, name=name, version=after if changed else before,
                  previous_version=before)
    if module._diff:
        result["diff"] = dict(before=show(name, before), after=show(name, result["version"]),
                              before_header="%s (installed)" % name,
                              after_header="%s (%s)" % (name, "wanted"))
    if not changed or module.check_mode:
        module.exit_json(**result)

    rc, out, err = run_kuv(module, command)
    result.update(stdout=out, stderr=err)
    if rc != 0:
        # kuv changes nothing when it fails, but for a change it had begun
        # to commit, which its next run finishes.
        result.update(changed=False, version=before)
        result.pop("diff", None)
        module.fail_json(msg=kuv_error((rc, out, err)), **result)
    module.exit_json(**result)


if __name__ == "__main__":
    main()
