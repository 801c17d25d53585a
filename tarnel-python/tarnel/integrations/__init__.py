"""Adapters that put ``tarnel.Index`` behind other frameworks' interfaces.

``tarnel.integrations.langchain`` holds a LangChain vector store (``pip install 'tarnel[langchain]'``).
The framework-neutral parts are here too: ``_docstore`` keeps texts, metadata and vectors in
SQLite, and ``_collection`` pairs that store with an index and saves the pair as one. Importing
``tarnel`` or this package imports no framework.
"""
