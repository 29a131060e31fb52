// A program that does nothing: the version block tests read its file.
int main()
{
    return 0;
}
