"""Writes a PEP 503 package index with one generated wheel per pin.

Usage: make_wheels.py OUTPUT_FOLDER PIN...   (a pin is NAME==VERSION)

Each wheel holds an importable package that records its own version, enough
for pip to resolve, download, check and install it like any other.
"""
import base64
import hashlib
import os
import re
import sys
import zipfile

IMPORT_NAMES = {"pillow": "PIL"}


def normalize(name):
    return re.sub(r"[-_.]+", "-", name).lower()


def record_hash(data):
    digest = hashlib.sha256(data).digest()
    return "sha256=" + base64.urlsafe_b64encode(digest).rstrip(b"=").decode()


def make_wheel(folder, name, version):
    dist = re.sub(r"[-.]+", "_", name)
    module = IMPORT_NAMES.get(name.lower(), dist.lower())
    info = f"{dist}-{version}.dist-info"
    files = {
        f"{module}/__init__.py": f'__version__ = "{version}"\n'.encode(),
        f"{info}/METADATA": f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n".encode(),
        f"{info}/WHEEL": b"Wheel-Version: 1.0\nGenerator: orlavisto-standin\n"
                         b"Root-Is-Purelib: true\nTag: py3-none-any\n",
    }
    record = "".join(f"{path},{record_hash(data)},{len(data)}\n" for path, data in files.items())
    record += f"{info}/RECORD,,\n"
    files[f"{info}/RECORD"] = record.encode()
    file_name = f"{dist}-{version}-py3-none-any.whl"
    with zipfile.ZipFile(os.path.join(folder, "packages", file_name), "w") as wheel:
        for path, data in files.items():
            wheel.writestr(path, data)
    return file_name


def main():
    out = sys.argv[1]
    os.makedirs(os.path.join(out, "packages"), exist_ok=True)
    projects = []
    for pin in sys.argv[2:]:
        name, version = pin.split("==")
        file_name = make_wheel(out, name, version)
        with open(os.path.join(out, "packages", file_name), "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        project = normalize(name)
        os.makedirs(os.path.join(out, "simple", project), exist_ok=True)
        with open(os.path.join(out, "simple", project, "index.html"), "w") as page:
            page.write(f'<!DOCTYPE html><html><body><a href="../../packages/{file_name}'
                       f'#sha256={digest}">{file_name}</a></body></html>\n')
        projects.append(project)
    with open(os.path.join(out, "simple", "index.html"), "w") as page:
        page.write("<!DOCTYPE html><html><body>"
                   + "".join(f'<a href="{p}/">{p}</a>' for p in projects) + "</body></html>\n")


main()
