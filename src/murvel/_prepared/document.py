"""A document template, parsed once.

A fill writes only to the stories it walks: the main document part, the
headers and footers its sections refer to and the foot- and endnotes (and
the pictures it relates to them). Each fill gets those parts fresh from the
template's bytes, over the template's other parts (styles, numbering, theme,
settings, media...), which are shared: serialised once, and deflated once,
so that saving a fill writes their compressed bytes as they are and
compresses only what the fill made.
The fill gets this document from ``murvel.pagefill.Document``, a late-bound
name, through a hook that stands there only while such fills run, answers
only for a prepared template's own token and hands every other argument to
the function it replaced.
"""

from __future__ import annotations

import io
import os
import tempfile

from .._document_hook import DocumentHook
from .._safewrite import Scratch, write_whole
from .._ziparchive import Packed, Recent, write_zip
from .workdir import worker_dir


class TemplateToken(str):
    """What a prepared template hands the filler as its template path: the
    path of a copy of the template, which the document hook recognises by its
    type (a plain path of the same text is read from disk)."""

    __slots__ = ("prepared",)


class PreparedDocument:
    """A .docx template parsed once. `open()` gives a python-docx document
    for one fill: the parts the fill writes to (its stories) parsed anew from
    the template's bytes, the other parts shared, and a package that saves
    them from their deflated bytes in `packed` (see the module's docstring)."""

    kind = "document"

    def __init__(self, data: bytes):
        from docx.opc.constants import CONTENT_TYPE as CT
        from docx.opc.package import Unmarshaller
        from docx.opc.part import PartFactory
        from docx.opc.pkgreader import PackageReader
        from docx.package import Package

        self.data = data
        reader = PackageReader.from_file(io.BytesIO(data))
        package = Package()
        Unmarshaller.unmarshal(reader, package, PartFactory)
        main = package.main_document_part
        if main.content_type != CT.WML_DOCUMENT_MAIN:
            raise ValueError(f"the template is not a Word file, content type is '{main.content_type}'")
        self.sparts = list(reader.iter_sparts())
        self.srels = list(reader.iter_srels())
        self.main_partname = main.partname
        self.own = _stories(main)
        self.shared = {part.partname: part for part in package.iter_parts() if part.partname not in self.own}
        # A shared part that points at a part of the fill's own would keep
        # pointing at the template's: such a package is parsed whole for
        # every fill.
        self.shareable = not any(
            not rel.is_external and rel.target_part.partname in self.own
            for part in self.shared.values()
            for rel in part.rels.values()
        )
        self.packed: dict[str, Packed] = {}
        self.made = _MadeXml()
        if self.shareable:
            streams = _template_streams(data, {name: blob for name, _, _, blob in self.sparts})
            for part in self.shared.values():
                _freeze(part)
                blob = part.blob
                name = part.partname.membername
                kept = streams.get(name)
                # a part written as the template has it (a picture, a font...)
                # goes out as the template's own deflate stream
                self.packed[name] = kept if kept is not None and kept.blob == blob else Packed.of(blob)
                if len(part.rels):
                    self.packed[part.partname.rels_uri.membername] = Packed.of(part.rels.xml)
        # The token names a copy of the template, so that a filler that
        # opened it without the hook would still read the right document.
        fd, path = tempfile.mkstemp(suffix=".docx", dir=worker_dir())
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        self.token = TemplateToken(path)
        self.token.prepared = self

    def open(self):
        from docx import Document
        from docx.opc.part import PartFactory

        if not self.shareable:
            return Document(io.BytesIO(self.data))
        package = _package_class()()
        package._murvel_packed = self.packed
        package._murvel_made = self.made
        own = {
            partname: PartFactory(partname, content_type, reltype, blob, package)
            for partname, content_type, reltype, blob in self.sparts
            if partname in self.own
        }
        for source_uri, srel in self.srels:
            if source_uri == "/":
                source = package
            elif source_uri in own:
                source = own[source_uri]
            else:
                continue  # a shared part's relationships were loaded once
            if srel.is_external:
                target = srel.target_ref
            else:
                name = srel.target_partname
                target = own[name] if name in own else self.shared[name]
            source.load_rel(srel.reltype, target, srel.rId, srel.is_external)
        for part in own.values():
            part.after_unmarshal()
        package.after_unmarshal()
        return own[self.main_partname].document

    def fill(self, output: str, env: dict, pattern: str, scratch: Scratch | None = None) -> list[str]:
        from ..blocks import PageFill

        with document_hook():
            return write_whole(output, ".docx", lambda path: PageFill(pattern)(self.token, path, env), scratch)

    def close(self):
        try:
            os.unlink(self.token)
        except OSError:
            pass


def _template_streams(data: bytes, blobs: dict) -> dict:
    """{member name: Packed} of the template's deflated members, each with
    its bytes as read (`blobs`, by part name) and its stream as stored."""
    import zipfile

    from .._ziparchive import stream_of

    found = {}
    try:
        with zipfile.ZipFile(io.BytesIO(data)) as archive:
            for info in archive.infolist():
                blob = blobs.get("/" + info.filename)
                if (blob is None or info.flag_bits & 1 or info.compress_type != zipfile.ZIP_DEFLATED
                        or info.file_size != len(blob)):
                    continue
                found[info.filename] = Packed(blob, stream_of(data, info), info.CRC)
    except (zipfile.BadZipFile, ValueError):
        return {}
    return found


def _stories(main) -> set:
    """The names of the parts a fill writes to: the main document part, the
    parts its header and footer references name, and its headers, footers,
    footnotes and endnotes."""
    from docx.opc.constants import RELATIONSHIP_TYPE as RT

    walked = (RT.HEADER, RT.FOOTER, RT.FOOTNOTES, RT.ENDNOTES)
    referenced = set(main.element.xpath(".//w:headerReference/@r:id | .//w:footerReference/@r:id"))
    names = {main.partname}
    for rel in main.rels.values():
        if not rel.is_external and (rel.reltype in walked or rel.rId in referenced):
            names.add(rel.target_part.partname)
    return names


_frozen_classes: dict[type, type] = {}


def _freeze(part) -> None:
    """Serialise a shared XML part once: the fills never write to it (they
    write only to their own stories, and the caller's expressions are never
    handed the document), so its bytes are the same for every output. A part
    whose tree was replaced is serialised anew."""
    from docx.opc.part import XmlPart

    if not isinstance(part, XmlPart):
        return
    cls = type(part)
    frozen = _frozen_classes.get(cls)
    if frozen is None:
        frozen = type(cls.__name__, (cls,), {"blob": property(_frozen_blob), "__module__": cls.__module__})
        _frozen_classes[cls] = frozen
    blob = part.blob
    part.__class__ = frozen
    part._murvel_blob = blob
    part._murvel_element = part._element


def _frozen_blob(part) -> bytes:
    if part._element is part._murvel_element:
        return part._murvel_blob
    from docx.opc.oxml import serialize_part_xml

    return serialize_part_xml(part._element)


class _MadeXml:
    """The content types and relationships XML of a prepared template's
    fills, kept by what they are made from: most fills of one template have
    the same parts and the same relationships, so python-docx makes each
    text once. What is kept is python-docx's own output for the same
    arguments. `streams` keeps the deflated form of the last few members
    written that were not the template's (the same picture in every fill, or
    this XML), by their bytes (up to ``_ziparchive.STREAM_SIZE`` bytes)."""

    def __init__(self):
        self.made = Recent(64)
        self.streams = Recent(8)

    def _kept(self, key, make) -> bytes:
        blob = self.made.get(key)
        if blob is None:
            blob = make()
            self.made.put(key, blob)
        return blob

    def content_types(self, parts) -> bytes:
        from docx.opc.pkgwriter import _ContentTypesItem

        key = ("types",) + tuple((str(part.partname), part.content_type) for part in parts)
        return self._kept(key, lambda: _ContentTypesItem.from_parts(parts).blob)

    def rels(self, rels) -> bytes:
        key = _rels_key(rels)
        if key is None:
            return rels.xml
        return self._kept(key, lambda: rels.xml)


def _rels_key(rels):
    """What python-docx's relationships XML is made of (each relationship's
    id, type, target reference and mode), or None when a relationship is not
    python-docx's own kind."""
    from docx.opc.rel import _Relationship

    key = ["rels"]
    for rel in rels.values():
        if type(rel) is not _Relationship:
            return None
        try:
            base, target, external = rel._baseURI, rel._target, rel._is_external
            where = target if external else (base, str(target.partname))
        except AttributeError:
            return None
        key.append((rel.rId, rel.reltype, bool(external), where))
    return tuple(key)


_package_classes: list = []


def _package_class():
    """python-docx's package, saved with the prepared template's deflated
    members (the members, their names and order as its own writer has
    them)."""
    if _package_classes:
        return _package_classes[0]
    from docx.opc.packuri import CONTENT_TYPES_URI, PACKAGE_URI
    from docx.opc.part import XmlPart
    from docx.package import Package

    class PreparedPackage(Package):
        _murvel_packed: dict = {}
        _murvel_made: "_MadeXml | None" = None

        def save(self, pkg_file):
            parts = self.parts
            for part in parts:
                part.before_marshal()
            made = self._murvel_made or _MadeXml()
            # (name, bytes, whether other fills are likely to write the same bytes)
            members = [
                (CONTENT_TYPES_URI.membername, made.content_types(parts), True),
                (PACKAGE_URI.rels_uri.membername, made.rels(self.rels), True),
            ]
            for part in parts:
                members.append((part.partname.membername, part.blob, not isinstance(part, XmlPart)))
                if len(part.rels):
                    members.append((part.partname.rels_uri.membername, made.rels(part.rels), True))
            if not write_zip(pkg_file, members, self._murvel_packed, made.streams):
                super().save(pkg_file)  # beyond a plain ZIP's limits

    _package_classes.append(PreparedPackage)
    return PreparedPackage


# a fill of a prepared document opens its template token (see PreparedDocument)
document_hook = DocumentHook(TemplateToken, lambda token: token.prepared.open()).active
